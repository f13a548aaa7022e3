// The library's appending open, which tech_ds_open and the reader of the
// kernel's memory reserve share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

namespace ts::common {

// "Append, sync": read-write, appending, created when missing, each write
// on the disk before it returns. The flags of tech_ds_open, of the shared
// dump-file list and of the detail dump files.
inline constexpr int k_append_sync_flags = O_RDWR | O_CREAT | O_APPEND | O_SYNC;

// Opens path as named with k_append_sync_flags, created with mode (less the
// umask): a descriptor, or -1 with errno set; nothing is recorded. A link
// on the way is followed, since the caller (or the device, for a kernel
// file) named the path. Files below the shared temporary root are never
// opened this way but in their checked directory (common/runtime_dir.h),
// where no link is followed: another user may have planted it.
int open_append_sync(const char *path, mode_t mode) noexcept;

}  // namespace ts::common
