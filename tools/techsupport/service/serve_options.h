// How `techsupport serve` runs: whom it serves, and what it says.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ts::svc {

struct ServeOptions {
    std::vector<uid_t> trusted_uids;  // served besides root and our own uid
    bool verbose = true;              // one line on stderr per notable happening
    // The longest a collection asked for by a user other than root and our
    // own may run, whatever its time-outs: such a user cannot hold the one
    // collection from root for the days its events' time-outs would allow.
    std::chrono::seconds user_deadline{3600};
    static constexpr std::chrono::seconds kMaxUserDeadline{7 * 86400};
};

}  // namespace ts::svc
