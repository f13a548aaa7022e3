#include "bundle/detail_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "bundle/bundle.h"
#include "internal/fd_io.h"
#include "kit/dir_entries.h"
#include "kit/path_parts.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

constexpr mode_t kClosed = 0700;
constexpr mode_t kSearchable = 0711;

[[noreturn]] void fail(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// The bundle's directory and each one below it on the way to relative's
// parent, given mode.
void chmod_above(const Bundle &bundle, const std::string &relative, mode_t mode)
{
    std::string parent = parent_of(relative);
    for (std::string dir = parent;; dir = parent_of(dir)) {
        unique_fd d = bundle.open_dir(dir, false);
        if (::fchmod(d.get(), mode) != 0)
            fail(errno, "chmod " + bundle.path() + "/" + dir);
        if (dir.empty())
            return;
    }
}

std::string kind_of(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "a device";
    return "";
}

// Why an entry the module left is not taken, or empty when it is.
std::string refusal(const struct stat &st, uid_t uid)
{
    std::string kind = kind_of(st);
    if (!kind.empty())
        return kind;
    if (st.st_uid != uid)
        return "belongs to uid " + std::to_string(st.st_uid) + ", not to the module's uid " +
               std::to_string(uid);
    if (st.st_nlink != 1)
        return "has " + std::to_string(st.st_nlink) + " names (hard links)";
    return "";
}

// A new file of ours in dir under a name nothing has yet.
unique_fd create_temporary(int dir, const std::string &base, std::string &name)
{
    for (int n = 1;; ++n) {
        name = "." + base + ".taken" + std::to_string(n);
        unique_fd fd(::openat(dir, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST)
            return fd;
    }
}

// Replaces the module's file name in dir with a copy of ours, of at most
// budget bytes. False when it is not the file that was looked at (only a
// module of our own uid can still change the directory).
bool copy_over(int dir, const std::string &name, const struct stat &seen, std::uint64_t budget,
               const std::string &what, TakenFile &taken)
{
    unique_fd in(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || st.st_ino != seen.st_ino ||
        st.st_dev != seen.st_dev || !S_ISREG(st.st_mode))
        return false;
    std::string temp;
    unique_fd out = create_temporary(dir, name, temp);
    if (!out)
        fail(errno, "create beside " + what);
    auto size = static_cast<std::uint64_t>(st.st_size);
    taken = TakenFile{name, 0, 0};
    std::uint64_t left = std::min(size, budget);
    std::string buf(256 * 1024, '\0');
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        ssize_t n = retry_eintr([&] { return ::read(in.get(), buf.data(), want); });
        if (n <= 0)
            break;
        try {
            write_fully_or_throw(out.get(),
                                 std::string_view(buf.data(), static_cast<std::size_t>(n)), what);
        } catch (const std::system_error &) {
            ::unlinkat(dir, temp.c_str(), 0);
            throw;
        }
        taken.bytes += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    taken.discarded = size > taken.bytes ? size - taken.bytes : 0;
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        fail(err, "replace " + what);
    }
    return true;
}

}  // namespace

bool hand_over(const Bundle &bundle, const std::string &relative, uid_t uid, gid_t gid)
{
    unique_fd leaf = bundle.open_dir(relative, true);
    if (uid == ::geteuid())
        return true;
    if (::geteuid() != 0)
        return false;
    chmod_above(bundle, relative, kSearchable);
    if (::fchown(leaf.get(), uid, gid) != 0)
        fail(errno, "chown " + bundle.path() + "/" + relative);
    return true;
}

TakenBack take_back(const Bundle &bundle, const std::string &relative, uid_t uid,
                    std::uint64_t budget)
{
    const std::string what = bundle.path() + "/" + relative;
    unique_fd parent = bundle.open_dir(parent_of(relative), false);
    // The parent is ours and closed to the module: the directory is still
    // the one we made. It is not checked as ours, since it is the module's.
    unique_fd dir(::openat(parent.get(), name_of(relative).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TakenBack result;
    if (!dir) {
        // Only a module of our own uid can have done that.
        result.refused.push_back({".", "the directory was replaced or removed"});
        return result;
    }
    if ((::geteuid() == 0 && ::fchown(dir.get(), 0, 0) != 0) || ::fchmod(dir.get(), kClosed) != 0)
        fail(errno, "take back " + what);
    for (const std::string &name : entry_names(dir.get())) {
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string why = refusal(st, uid);
        TakenFile f;
        if (why.empty() && copy_over(dir.get(), name, st, budget, what + "/" + name, f)) {
            budget -= std::min(budget, f.bytes);
            result.files.push_back(std::move(f));
            continue;
        }
        if (why.empty())
            why = "it changed while it was taken";
        // Gone from the bundle; a directory only when the module left it
        // empty, else it stays, never entered (it is not ours).
        ::unlinkat(dir.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        result.refused.push_back({name, why});
    }
    return result;
}

void close_above(const Bundle &bundle, const std::string &relative)
{
    chmod_above(bundle, relative, kClosed);
}

}  // namespace ts::svc
