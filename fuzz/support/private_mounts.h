// Private file systems for targets that feed kernel files to the library.
// The process moves into a mount namespace of its own, where a tmpfs may
// cover /proc or /sys/kernel; a file the library reads there is then one of
// the target's making. Only those tmpfs mounts are ever written: nothing of
// the host's mounts or files changes, and the rest of the file system stays
// writable for the engine's corpus and crash files.
#pragma once

#include <string>
#include <string_view>

namespace ts::fuzz {

// A tmpfs over /proc in which every entry of a real proc shows through a
// symbolic link (so that /proc/self keeps working, for the sanitizers too).
// Empty on success, else why it cannot be done (not root, no namespaces).
std::string enter_private_proc();

// A tmpfs over /sys/kernel, empty but for what the target lays there.
std::string enter_private_sys_kernel();

// A fresh tmpfs over dir, for files the library writes synchronously.
std::string mount_private_tmpfs(const std::string &dir);

// Replaces /proc/<name> with a regular file holding content.
void lay_proc_file(const std::string &name, std::string_view content);

// Replaces /sys/kernel/<name> (its directories made when missing) with a
// regular file holding content, or removes it when content is null.
void lay_sys_kernel_file(const std::string &name, const std::string_view *content);

}  // namespace ts::fuzz
