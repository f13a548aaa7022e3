// Shared set-up of the storage tests: a clean device in the sandbox, the
// standard output of a call, and a dropped-root child.
#pragma once

#include <functional>
#include <string>

#include "sandbox.h"

namespace ts::test::storage {

// Empty /mnt, /data and /data2 (private tmpfs mounts), /tmp/vsd, a fake
// /proc, and
// umask 0 so that the modes the library asks for show as they are.
void lay_clean_device(ts::test::Sandbox &sb);

// What fn printed on the standard output (fd 1 and stdout alike).
std::string captured_stdout(const std::function<void()> &fn);

// Enters dir (created when missing) as the process's working directory:
// the VSD of the process follows it.
void enter_dir(ts::test::Sandbox &sb, const std::string &dir);

// Gives up root for the user nobody, so that file modes are enforced.
void drop_root();

}  // namespace ts::test::storage
