// The names in a directory that is open, read through its descriptor, so
// that nobody can swap the directory between a check and the listing.
#pragma once

#include <string>
#include <vector>

namespace ts::svc {

// Every name in dir but "." and "..", sorted; none when it cannot be read.
// dir itself is left as it was (its position too).
std::vector<std::string> entry_names(int dir);

}  // namespace ts::svc
