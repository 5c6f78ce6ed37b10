// mdsub's sources from its command line: --updates/--snapshots pairs (one pair, or a
// single --updates with the default snapshot endpoint, is the single-source subscriber) and
// --source [NAME=]UPDATES,SNAPSHOTS; and the per-source status line it prints.
#pragma once

#include <string>
#include <vector>

#include "mdfeed/subscriber.hpp"

namespace mdsub {

// "[NAME=]UPDATES,SNAPSHOTS" into `out`; false with a reason.
bool ParseSource(const std::string& text, mdfeed::SubscriberSource* out, std::string* error);

// The sources of `updates`/`snapshots` (in the order given) and then `extra`: one --updates
// (with at most one --snapshots) and no --source go into the single-source `options`;
// otherwise every --updates needs its --snapshots, and all go into `several`. False with a
// reason.
bool SetSources(const std::vector<std::string>& updates, const std::vector<std::string>& snapshots,
                const std::vector<mdfeed::SubscriberSource>& extra, mdfeed::SubscriberOptions* options,
                mdfeed::SubscriberSources* several, std::string* error);

// "source A (tcp://h:7570): live; 1200 messages, 0 gaps, 0 resyncs, 3 snapshots, 600 wins,
// 590 duplicates, 0 divergences, 0 stale"
std::string SourceLine(const mdfeed::SourceStatus& s);
// "merged: 1200 accepted, 1180 duplicates, 0 stale, 0 divergences, 0 restarts, 0 held"
std::string MergeLine(const mdfeed::MergeCounters& m);

}  // namespace mdsub
