// Checked runtime directories and the one system-log report of each refusal.
//
// A diagnostic record is written on almost every call of the library, and
// each one walks to its directory again: a refused directory would be
// reported thousands of times a second. Each process therefore says each
// refused path with its owner once, and says at most k_report_slots of them;
// the first one past that is followed by a single note that further
// refusals go unreported. The same path taken over by another owner is a
// new attack and is said again.
#include "common/runtime_dir.h"

#include <techsupport/kx_syslog.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "internal/fixed_text.h"

namespace ts::common {
namespace {

constexpr int k_report_slots = 32;

// Keys of the refusals said so far; 0 is a free slot.
std::atomic<std::uint64_t> g_reported[k_report_slots];
std::atomic<bool> g_reports_spent{false};

std::uint64_t report_key(std::string_view path, uid_t owner) noexcept
{
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    for (char c : path)
        mix(static_cast<unsigned char>(c));
    for (unsigned shift = 0; shift < 8 * sizeof owner; shift += 8)
        mix(static_cast<unsigned char>(owner >> shift));
    return hash != 0 ? hash : 1;
}

// True when key has not been said by this process and this caller is now
// the one to say it. Two threads meeting the same new key at once may both
// say it; that costs one line, a lock would cost every caller.
bool first_report(std::uint64_t key) noexcept
{
    for (std::atomic<std::uint64_t> &slot : g_reported) {
        std::uint64_t seen = slot.load(std::memory_order_acquire);
        while (seen == 0 && !slot.compare_exchange_weak(seen, key, std::memory_order_acq_rel)) {
        }
        if (seen == 0)
            return true;
        if (seen == key)
            return false;
    }
    if (!g_reports_spent.exchange(true, std::memory_order_acq_rel))
        printk_syslog_ext(4, "UNKNOW_MODULE", "WARNING", LOG_TYPE_SYSLOG_NBK,
                          "tech-ds-lib(%d): further refused runtime paths are not reported.\r\n",
                          static_cast<int>(::getpid()));
    return false;
}

const char *type_text(mode_t mode) noexcept
{
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISREG(mode)  ? "a regular file"
                            : "a device";
}

const char *dir_reason(const dir_refusal &why) noexcept
{
    switch (why.kind) {
    case dir_refusal_kind::foreign_owner:
        return "owned by another user";
    case dir_refusal_kind::open_to_others:
        return "writable by others";
    default:
        return type_text(why.mode);
    }
}

// path and name (when not empty) as one path, and its report.
void report(const char *path, const char *name, uid_t owner, mode_t mode,
            const char *reason) noexcept
{
    char text[PATH_MAX];
    const bool has_name = name != nullptr && name[0] != '\0';
    int n =
        std::snprintf(text, sizeof text, "%s%s%s", path, has_name ? "/" : "", has_name ? name : "");
    if (n < 0 || !first_report(report_key(text, owner)))
        return;
    printk_syslog_ext(4, "UNKNOW_MODULE", "WARNING", LOG_TYPE_SYSLOG_NBK,
                      "tech-ds-lib(%d): refused %s (owner uid %u, mode %04o): %s; it must be "
                      "owned by root or uid %u and writable by nobody else.\r\n",
                      static_cast<int>(::getpid()), text, static_cast<unsigned>(owner),
                      static_cast<unsigned>(mode & 07777), reason,
                      static_cast<unsigned>(::geteuid()));
}

// root + "/" + below (the root alone when below is empty) into out, cut.
// A root that ends in "/" (the file-system root for the device's fixed
// paths) takes no second one.
void path_text(char (&out)[512], const char *root, std::string_view below) noexcept
{
    const char *start = root == nullptr || root[0] == '\0' ? "/" : root;
    const bool joined = below.empty() || start[std::strlen(start) - 1] == '/';
    std::snprintf(out, sizeof out, "%s%s%.*s", start, joined ? "" : "/",
                  static_cast<int>(below.size()), below.data());
}

// relative split at its last "/" into the directory and the last name,
// which must be a plain name of at most NAME_MAX characters.
bool split_last(std::string_view relative, std::string_view &dir,
                char (&name)[NAME_MAX + 1]) noexcept
{
    while (!relative.empty() && relative.back() == '/')
        relative.remove_suffix(1);
    std::size_t slash = relative.rfind('/');
    std::string_view last =
        slash == std::string_view::npos ? relative : ts::tail_from(relative, slash + 1);
    dir = slash == std::string_view::npos ? std::string_view() : ts::head_of(relative, slash);
    if (last.empty() || last == "." || last == ".." || last.size() > NAME_MAX) {
        errno = last.size() > NAME_MAX ? ENAMETOOLONG : EINVAL;
        return false;
    }
    std::memcpy(name, last.data(), last.size());
    name[last.size()] = '\0';
    return true;
}

}  // namespace

runtime_dir::runtime_dir(const char *root, std::string_view below, bool create) noexcept
{
    dir_refusal why;
    rel_[0] = '\0';
    root_ = open_checked_root(root, &why);
    ok_ = root_ && check_dirs_below(root_.get(), below, create, rel_, sizeof rel_, &why);
    int err = errno;
    if (!ok_)
        report_refused_dir(root, below, why);
    path_text(path_, root, below);
    errno = err;
}

bool runtime_dir::entry(const char *name, char (&out)[PATH_MAX]) const noexcept
{
    if (!ts::join_fits(out, sizeof out, {rel_, rel_[0] != '\0' ? "/" : "", name})) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int runtime_dir::open_self() const noexcept
{
    if (!ok_)
        return -1;
    return open_fd(root_.get(), rel_[0] != '\0' ? rel_ : ".", O_RDONLY | O_DIRECTORY, 0,
                   links::refuse);
}

int runtime_dir::open_file(const char *name, int flags, mode_t mode,
                           struct stat *opened) const noexcept
{
    char at_path[PATH_MAX];
    if (!ok_ || !entry(name, at_path))
        return -1;
    int fd = open_checked_file(root_.get(), at_path, flags, mode, opened);
    if (fd >= 0 || errno == ENOENT)
        return fd;
    int err = errno;
    struct stat st {};
    if (::fstatat(root_.get(), at_path, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        report_file(name, st.st_uid, st.st_mode, type_text(st.st_mode));
    errno = err;
    return -1;
}

void runtime_dir::report_file(const char *name, uid_t owner, mode_t mode,
                              const char *reason) const noexcept
{
    int err = errno;
    report(path_, name, owner, mode, reason);
    errno = err;
}

void report_refused_dir(const char *root, std::string_view below, const dir_refusal &why) noexcept
{
    if (why.kind == dir_refusal_kind::none)
        return;
    int err = errno;
    char refused[512];
    path_text(refused, root, std::string_view(below.data(), why.below_len));
    report(refused, nullptr, why.owner, why.mode, dir_reason(why));
    errno = err;
}

int open_runtime_file(const char *root, std::string_view relative, int flags, mode_t mode,
                      struct stat *opened) noexcept
{
    std::string_view below;
    char name[NAME_MAX + 1];
    if (!split_last(relative, below, name))
        return -1;
    runtime_dir dir(root, below, false);
    return dir ? dir.open_file(name, flags, mode, opened) : -1;
}

int make_runtime_dir(const char *root, std::string_view relative) noexcept
{
    std::string_view below;
    char name[NAME_MAX + 1];
    if (!split_last(relative, below, name))
        return -1;
    {
        runtime_dir parent(root, below, false);
        char at_path[PATH_MAX];
        if (!parent || !parent.entry(name, at_path) ||
            (::mkdirat(parent.at(), at_path, k_checked_dir_mode) != 0 && errno != EEXIST))
            return -1;
    }
    // Made now or found there: either way it must be ours and closed.
    return runtime_dir(root, relative, false) ? 0 : -1;
}

}  // namespace ts::common
