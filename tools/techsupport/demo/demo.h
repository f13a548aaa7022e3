// `techsupport demo`: a service, three example modules and three
// collections, in a private root where the system allows one.
#pragma once

#include <string>

namespace ts::svc {

struct DemoOptions {
    std::string module_program;  // empty: found beside this program
    std::string out_parent;      // empty: $TMPDIR, or /tmp
};

// Returns the exit status: 0 when every collection completed, 2 when one
// did not. Throws std::runtime_error on an error.
int run_demo(const DemoOptions &options);

}  // namespace ts::svc
