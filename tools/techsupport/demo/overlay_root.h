// A private root for the calling process: a new mount namespace whose root
// is an overlay of the host's root on a private tmpfs, so that nothing the
// process or its children write below / reaches the host. A process that
// is not root gets a new user namespace too, in which it is root, so that
// the same works for any user where the system permits unprivileged user
// namespaces; there /tmp is a fresh tmpfs, and directories of the host that
// root owns stay read-only in effect (only the top of / takes new entries).
//
// The demo runs its service and modules in one; the tests' device sandbox
// and their private-root programs build on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ts::svc {

// Enters the private root. Returns an error text, or empty on success; on
// success private_devices receives the device numbers of the file systems
// that belong to it. The process must be single-threaded. Descriptors open
// before the call still reach the host's files.
std::string enter_private_root(std::vector<dev_t> &private_devices);

// Runs body in a child process that enters a private root first, and
// returns the child's exit status (128 + the signal that ended it). When no
// private root can be made, body does not run, why says what stood in the
// way, and the result is -1: the caller is still where it was.
int run_in_private_root(const std::function<int()> &body, std::string &why);

// The device number of path (not following a last link), 0 when it is not there.
dev_t device_of(const std::string &path);

}  // namespace ts::svc
