// The `techsupport serve` processes of this machine and the temporary root
// each one serves, as /proc shows them: a module that finds no service
// often has one, below another TMPDIR.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ts::svc {

struct ServeProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    // Its TMPDIR, or "/tmp" when it has none; nullopt when its environment
    // cannot be read (another user's process, for anyone but root).
    std::optional<std::string> root;
};

// Every process of this mount namespace whose command line is
// `.../techsupport serve ...` (those whose namespace cannot be read too).
std::vector<ServeProcess> serve_processes();

}  // namespace ts::svc
