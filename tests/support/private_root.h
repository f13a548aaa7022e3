// A private root for the calling process: a new mount namespace whose root
// is an overlay of the host's root on a private tmpfs, so that nothing the
// process or its children write below / reaches the host (the mechanism is
// the demo's, tools/techsupport/overlay_root.h). The device sandbox builds
// on it, and so do test programs whose children are real modules (which, as
// root, create the device's storage directories when they register). Used
// as root; free of GoogleTest.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ts::test {

// Enters the private root. Returns an error text, or empty on success; on
// success private_devices receives the device numbers of the file systems
// that belong to it. The process must be single-threaded.
std::string enter_private_root(std::vector<dev_t> &private_devices);

// what, a colon and the text of errno.
std::string errno_text(const std::string &what);
// Creates dir and its missing parents.
int mkdir_p(const std::string &dir, mode_t mode);
// The device number of path (not following a last link), 0 when it is not there.
dev_t device_of(const std::string &path);

}  // namespace ts::test
