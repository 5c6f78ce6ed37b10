// CURVE key files as `mdfanout --keygen` writes them.
#pragma once

#include <string>

namespace mdfeed {

// A Z85 key of 40 characters from the first line of a file; "" with a reason otherwise. A
// secret key readable by others is refused, one readable by its group is a warning.
std::string ReadKeyFile(const std::string& path, bool secret, std::string* error, std::string* warning);

}  // namespace mdfeed
