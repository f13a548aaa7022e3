// Directories of the storage utilities: the homes of a VSD and the mount
// directories of the storage table. They are fixed paths, some in
// directories that other users may write (/tmp/vsd and what is below it),
// and the caller hands them on to programs that keep files there. So every
// level is checked from "/" as the runtime directories are
// (internal/checked_dir.h): owned by root or the effective uid, not writable
// by group or others unless sticky, no link. What they make is never
// writable by others, whatever the umask: 0755 at most.
#pragma once

namespace ts::storage {

// What became of a directory asked for.
enum class dir_outcome {
    usable,     // there, and every level of its path passed
    not_there,  // not made or not reachable, with nobody else to blame: a missing
                // parent, no right to make it, a non-directory of root's or ours
                // in the way; errno says why (EEXIST for something in its place)
    refused     // a level is a link, belongs to another user, or others may write
                // it without the sticky bit; said once in the system log
};

// Makes the last level of the absolute path (0755 at most, less the umask)
// when every level above it passed, then checks the whole path.
dir_outcome make_dir(const char *path) noexcept;

// Makes every missing level of the absolute path the same way, each one
// checked before the next is made below it.
dir_outcome make_dirs(const char *path) noexcept;

}  // namespace ts::storage
