// mdarchive's figures for Prometheus (node exporter's textfile collector, see PromTextfile.h),
// each series labelled archive="NAME".
#pragma once

#include <string>

#include "Archiver.h"

namespace mdarchive {

std::string ArchiveMetricsText(const ArchiverStats& stats, const std::string& name);

}  // namespace mdarchive
