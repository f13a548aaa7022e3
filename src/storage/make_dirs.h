// Directory creation for the homes, which never disturbs the caller's errno.
#pragma once

#include <sys/types.h>

namespace ts::storage {

// Creates the last level of path with mode (subject to the umask). Whether it
// worked is not reported: an existing directory or a missing parent is the
// caller's to live with. errno is left as it was.
void make_dir_keep_errno(const char *path, mode_t mode) noexcept;

// Creates path with every missing parent (mode 0777, subject to the umask),
// stopping at the first level that cannot be made. errno is left as it was.
void make_dirs_keep_errno(const char *path) noexcept;

}  // namespace ts::storage
