// The virtual card the simulator plays on: created (replacing one of that name) with the
// image's version and date registers preset.
#pragma once

#include <memory>
#include <string>

#include "vcard/VirtualCard.h"

namespace sim {

// nullptr with one line in *error when the card cannot be created.
std::unique_ptr<vcard::VirtualCard> CreateSimCard(const std::string& device, std::string* error);

}  // namespace sim
