// The library's runtime directories below the temporary root, reached by the
// checked walk (internal/checked_dir.h), and the files opened in them. What
// the walk or the open refuses is said once in the system log, naming the
// path and its owner, so that whoever runs the module can see why its files
// are missing; the caller then treats the path as one it could not form.
//
// Thread safety: every routine may run on any thread; the record of what was
// already said is a fixed table of atomic slots.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "internal/checked_dir.h"
#include "internal/unique_fd.h"

namespace ts::common {

// A checked directory, and the text of its path for the reports. It holds
// the root's descriptor only: the levels below were checked one by one
// (ts::check_dirs_below), so entries are reached by paths relative to it,
// which saves opening each level on every diagnostic record.
class runtime_dir {
public:
    // root + "/" + below by the checked walk, the missing directories made
    // (0755 at most) when create is set. A refused directory is reported; a
    // missing one (create unset, or no root) is not: that is no attack.
    // When the walk fails, errno says why on return (ENOENT: a directory on
    // the way is missing; EPERM: one was refused).
    runtime_dir(const char *root, std::string_view below, bool create) noexcept;

    explicit operator bool() const noexcept { return ok_; }

    // The root's descriptor, to which entry() paths are relative.
    int at() const noexcept { return root_.get(); }
    // name's path relative to at() into out: false (ENAMETOOLONG) when it
    // does not fit.
    bool entry(const char *name, char (&out)[PATH_MAX]) const noexcept;
    // The directory itself, opened for reading: a descriptor, or -1.
    int open_self() const noexcept;

    // Opens name here with ts::open_checked_file (no link, no FIFO, regular
    // files only, new files 0644 at most). Something there that is no
    // regular file is reported. A descriptor, or -1 with errno set; the
    // file's status in opened when that is not null.
    int open_file(const char *name, int flags, mode_t mode,
                  struct stat *opened = nullptr) const noexcept;

    // Reports name here as refused for reason (say "owned by another user"):
    // for a file that the open accepts but a caller's own rule does not.
    void report_file(const char *name, uid_t owner, mode_t mode, const char *reason) const noexcept;

private:
    unique_fd root_;
    bool ok_ = false;
    char rel_[PATH_MAX];  // below, normalised: the directory relative to root_
    char path_[512];      // root + "/" + below, cut to fit: only ever shown
};

// Says in the system log, once as a refused runtime_dir does, that the
// directory on the way from root to below that why names (as
// ts::check_dirs_below filled it in) was refused; nothing when why names
// none. For callers that walk with the checked-directory rule themselves
// because not every refusal is an attack to them. Keeps errno.
void report_refused_dir(const char *root, std::string_view below, const dir_refusal &why) noexcept;

// Opens root + "/" + relative (a directory path and a file name): the
// directory by the checked walk, never made, then the file as open_file
// does. A descriptor, or -1 with errno set; the file's status in opened
// when that is not null.
int open_runtime_file(const char *root, std::string_view relative, int flags, mode_t mode,
                      struct stat *opened = nullptr) noexcept;

// Makes the directory root + "/" + relative, whose parent must be there
// already (only the last level is made, 0755 at most). 0 when it is there
// afterwards, made now or before, and passes the checked walk; -1 with
// errno set otherwise.
int make_runtime_dir(const char *root, std::string_view relative) noexcept;

}  // namespace ts::common
