// How `techsupport serve` runs: whom it serves, and what it says.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ts::svc {

struct ServeOptions {
    std::vector<uid_t> trusted_uids;  // served besides root and our own uid
    bool verbose = true;              // one line on stderr per notable happening
};

}  // namespace ts::svc
