// The storage table: one row for each local storage kind.
#pragma once

#include <techsupport/fsui.h>

namespace ts::storage {

// Private to the storage utilities; all zero until init_fs_info fills it.
extern fs_info_t fs_info_array[FS_NUM];

inline constexpr char k_flag_rw[] = "rw";

// Fills row index (prefix gets its ":") and creates the absolute mntp (one
// level, mode 0755, subject to the umask, every level checked: make_dir).
// 0 also when something of root's or ours is already there; -EINVAL for an
// index of FS_NUM or more or a missing text; the negated errno when the
// directory cannot be made, -EPERM or -ENOTDIR when a level of its path is
// refused (the row is filled all the same).
int init_fs_info_array(unsigned index, const char *mntp, const char *prefix, const char *type,
                       const char *flag);

}  // namespace ts::storage
