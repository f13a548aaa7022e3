// Directories below a shared root that no other user can steer, and files
// opened in them. The library and the reference service both work below a
// temporary root where other users may create files, links and FIFOs: a
// directory there is used only when nobody but root or we could have put
// anything in it, checked one component at a time from the root, never
// through a link. Once a directory passes, nothing in it can be swapped by
// another user, so files are opened relative to its descriptor.
//
// Header-only and noexcept, so that the service (which may throw) and the
// library (which may not) share one rule; of the I/O kit it takes only the
// header's own retry_eintr.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts {

// Directories we make are never writable by group or others, whatever the
// umask; files are never executable.
inline constexpr mode_t k_checked_dir_mode = 0755;
inline constexpr mode_t k_checked_file_mode_max = 0644;

// Owned by root or by us, and not writable by group or others, unless the
// sticky bit keeps each user to their own entries (as on /tmp itself).
inline bool dir_is_trusted(const struct stat &st, uid_t euid) noexcept
{
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != euid))
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Why open_checked_dir gave up on a directory.
enum class dir_refusal_kind {
    none,           // no directory was refused: errno says what failed
    not_directory,  // a link, or something else that is no directory
    foreign_owner,  // owned by neither root nor us
    open_to_others  // writable by group or others without the sticky bit
};

struct dir_refusal {
    dir_refusal_kind kind = dir_refusal_kind::none;
    std::size_t below_len = 0;  // the refused directory is root + "/" + below[0, below_len),
                                // the root itself when 0
    uid_t owner = 0;            // its owner
    mode_t mode = 0;            // its type and permission bits
};

namespace checked_dir_detail {

inline bool refuse(const struct stat &st, uid_t euid, std::size_t below_len,
                   dir_refusal *why) noexcept
{
    if (dir_is_trusted(st, euid))
        return false;
    if (why != nullptr) {
        why->below_len = below_len;
        why->owner = st.st_uid;
        why->mode = st.st_mode;
        why->kind = !S_ISDIR(st.st_mode)                    ? dir_refusal_kind::not_directory
                    : (st.st_uid != 0 && st.st_uid != euid) ? dir_refusal_kind::foreign_owner
                                                            : dir_refusal_kind::open_to_others;
    }
    errno = EPERM;
    return true;
}

inline int open_dir_at(int dir, const char *name) noexcept
{
    return retry_eintr(
        [&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// One component below dir: opened without following a link, made first
// when missing and create is set, then checked.
inline unique_fd step(int dir, const char *name, bool create, mode_t mode, uid_t euid,
                      std::size_t below_len, dir_refusal *why) noexcept
{
    unique_fd next(open_dir_at(dir, name));
    if (!next && errno == ENOENT && create) {
        if (::mkdirat(dir, name, mode & k_checked_dir_mode) != 0 && errno != EEXIST)
            return unique_fd();
        next = unique_fd(open_dir_at(dir, name));  // whoever made it, it is checked below
    }
    struct stat st {};
    if (!next) {
        // A link or a file where a directory belongs: report what it is.
        int err = errno;
        if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            refuse(st, euid, below_len, why);
        errno = err == ELOOP ? ENOTDIR : err;
        return unique_fd();
    }
    if (::fstat(next.get(), &st) != 0 || refuse(st, euid, below_len, why))
        return unique_fd();
    return next;
}

}  // namespace checked_dir_detail

// Opens root (a link there is the owner's own choice and is followed; an
// empty root is "/") for reading, and only when it is trusted
// (dir_is_trusted). On failure nothing, with errno set (EPERM for a root
// refused) and why filled in when it was refused.
inline unique_fd open_checked_root(const char *root, dir_refusal *why = nullptr) noexcept
{
    if (why != nullptr)
        *why = dir_refusal{};
    const char *start = root == nullptr || root[0] == '\0' ? "/" : root;
    unique_fd dir(retry_eintr([&] { return ::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || checked_dir_detail::refuse(st, ::geteuid(), 0, why))
        return unique_fd();
    return dir;
}

namespace checked_dir_detail {

// Calls step(name, end) for each "/"-separated component of below, end being
// where it ends in below; empty components are skipped. False as soon as a
// step fails, or with EINVAL for "." or ".." or a component longer than
// NAME_MAX.
template <typename Step>
bool for_each_component(std::string_view below, Step step) noexcept
{
    std::size_t pos = 0;
    while (pos < below.size()) {
        std::size_t end = below.find('/', pos);
        if (end == std::string_view::npos)
            end = below.size();
        std::string_view part(below.data() + pos, end - pos);  // substr could throw
        pos = end + 1;
        if (part.empty())
            continue;
        if (part == "." || part == ".." || part.size() > NAME_MAX) {
            errno = EINVAL;
            return false;
        }
        if (!step(part, end))
            return false;
    }
    return true;
}

// Opens each component of below from dir on, each one checked.
inline unique_fd walk(unique_fd dir, std::string_view below, bool create, mode_t mode,
                      dir_refusal *why) noexcept
{
    const uid_t euid = ::geteuid();
    bool ok = for_each_component(below, [&](std::string_view part, std::size_t end) {
        char name[NAME_MAX + 1];
        std::memcpy(name, part.data(), part.size());
        name[part.size()] = '\0';
        dir = step(dir.get(), name, create, mode, euid, end, why);
        return static_cast<bool>(dir);
    });
    return ok ? std::move(dir) : unique_fd();
}

}  // namespace checked_dir_detail

// Opens root (as open_checked_root does), then each "/"-separated component
// of below, making the missing ones (0755 less the umask) when create is
// set. Every directory, the root included, must be trusted
// (dir_is_trusted). Returns the last directory, open for reading; on
// failure nothing, with errno set (EPERM for a directory refused, ENOTDIR
// for a link, EINVAL for "." or ".." or a component longer than NAME_MAX)
// and why filled in when a directory was refused.
inline unique_fd open_checked_dir(const char *root, std::string_view below, bool create,
                                  dir_refusal *why = nullptr) noexcept
{
    unique_fd dir = open_checked_root(root, why);
    if (!dir)
        return unique_fd();
    return checked_dir_detail::walk(std::move(dir), below, create, k_checked_dir_mode, why);
}

// The same walk below a directory the caller already holds and vouches for
// (it is not checked again): for trees that the caller made itself and must
// not reach again by a path that someone could have changed. New
// directories get mode (at most 0755) less the umask.
inline unique_fd open_checked_dir_at(int dir, std::string_view below, bool create, mode_t mode,
                                     dir_refusal *why = nullptr) noexcept
{
    if (why != nullptr)
        *why = dir_refusal{};
    unique_fd start(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!start)
        return unique_fd();
    return checked_dir_detail::walk(std::move(start), below, create, mode, why);
}

// The same rule without a descriptor for each level, for callers that open
// one file below a checked root and go: each component of below is checked
// with fstatat relative to root_dir (a descriptor from open_checked_root),
// made first when missing and create is set, and refused as open_checked_dir
// refuses it. Once a level has passed, only root or we can change it, so the
// caller may then reach entries below it by the path relative to root_dir
// that rel receives (the components joined by "/", empty for the root
// itself; rel_size bytes at most, ENAMETOOLONG past that). Two system calls
// a level cheaper than opening each one. True, or false with errno and why
// as open_checked_dir sets them.
inline bool check_dirs_below(int root_dir, std::string_view below, bool create, char *rel,
                             std::size_t rel_size, dir_refusal *why = nullptr) noexcept
{
    if (rel_size == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    rel[0] = '\0';
    std::size_t len = 0;
    const uid_t euid = ::geteuid();
    return checked_dir_detail::for_each_component(
        below, [&](std::string_view part, std::size_t end) {
            std::size_t sep = len > 0 ? 1 : 0;
            if (len + sep + part.size() >= rel_size) {
                errno = ENAMETOOLONG;
                return false;
            }
            if (sep != 0)
                rel[len] = '/';
            std::memcpy(rel + len + sep, part.data(), part.size());
            len += sep + part.size();
            rel[len] = '\0';
            struct stat st {};
            if (::fstatat(root_dir, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || !create ||
                    (::mkdirat(root_dir, rel, k_checked_dir_mode) != 0 && errno != EEXIST) ||
                    ::fstatat(root_dir, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return false;
            }
            if (!checked_dir_detail::refuse(st, euid, end, why))
                return true;
            if (!S_ISDIR(st.st_mode))
                errno = ENOTDIR;
            return false;
        });
}

// Opens name in a checked directory: never through a link (ELOOP), never
// blocking on a FIFO, and only a regular file (EINVAL for a FIFO, socket or
// device, which is closed again at once). A new file gets mode with every
// bit outside 0644 cleared. O_NONBLOCK, used for the open, is cleared again
// unless flags asks for it: a regular file does not care, but a caller that
// receives the descriptor sees the flags it asked for. The file's status
// lands in opened when that is not null, so that a caller who needs its
// size asks for it no second time.
inline int open_checked_file(int dir, const char *name, int flags, mode_t mode,
                             struct stat *opened = nullptr) noexcept
{
    unique_fd file(retry_eintr([&] {
        return ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        mode & k_checked_file_mode_max);
    }));
    if (!file)
        return -1;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (opened != nullptr)
        *opened = st;
    if ((flags & O_NONBLOCK) == 0) {
        int fl = ::fcntl(file.get(), F_GETFL);
        if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
            return -1;
    }
    return file.release();
}

}  // namespace ts
