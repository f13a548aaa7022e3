// A private /proc for targets that feed the kernel tables ("/proc/mounts",
// "/proc/partitions") to the library. The process moves into a mount
// namespace of its own and mounts a tmpfs over /proc there, in which every
// entry of a real proc shows through a symbolic link (so that /proc/self
// keeps working, for the sanitizers too); a table is then replaced by a file
// of the target's making. Only that tmpfs is ever written: nothing of the
// host's mounts or files changes, and the rest of the file system stays
// writable for the engine's corpus and crash files.
#pragma once

#include <string>
#include <string_view>

namespace ts_fuzz {

// Empty on success, else why it cannot be done (not root, no namespaces).
std::string enter_private_proc();

// Replaces /proc/<name> with a regular file holding content.
void lay_proc_file(const std::string &name, std::string_view content);

}  // namespace ts_fuzz
