/*
 * Makes a bundle directory under a partial name, fills it through descriptors it holds open, and
 * renames it once whole. create() picks a free name and opens the directory as dir_; create_file()
 * and copy_in() then write below it, reaching the parent directory through open_dir(). files() and
 * give_to() share walk_tree(), which does not follow links. publish() has to come before
 * publish_beside(), since names beside the bundle derive from name_, which publish() may change.
 * Failures to write are thrown as std::system_error, while the cleaning up in discard() and
 * remove_beside() ignores errors.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "internal/checked_dir.h"
#include "internal/fd_io.h"
#include "kit/dir_entries.h"
#include "kit/path_parts.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

// Why a file to copy could not be read: "unreadable: " and the error.
std::string unreadable_reason(int err)
{
    return std::string(words(FileStatus::kUnreadable)) + ": " + std::strerror(err);
}

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// Names tried before giving up: a second apart, collections rarely share
// one, so this many taken means someone took them on purpose.
constexpr int kMaxNames = 1000;
// Set aside at creation for the manifest of a bundle whose file system
// fills up.
constexpr off_t kManifestReserve = 64 * 1024;
// Lies inside the bundle, so files() has to leave it out by name and discard() has to unlink it
// before the directory can be removed.
constexpr const char *kReserve = ".manifest-reserve";
// Bounds the recursion of walk_tree(): a directory found at this depth is still visited, but its
// content is not.
constexpr int kMaxDepth = 32;

[[noreturn]] void fail(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// In UTC, as the manifest's times are: bundles from machines in other zones
// sort and compare as they were made.
std::string time_stem()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "techsupport-%Y%m%d-%H%M%S", &utc);
    return text;
}

// Any error but ENOENT counts as existing, so a name that cannot be looked up is passed over
// rather than taken. A dangling symbolic link counts too, as the link itself is looked at.
bool exists_at(int dir, const std::string &name)
{
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Renames from to to in dir, never replacing what is at to (false, EEXIST).
bool rename_new(int dir, const std::string &from, const std::string &to)
{
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without the flag: the check and the rename are two
    // steps, which leaves a window only to those who may write dir.
    if (exists_at(dir, to)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

bool ours(const struct stat &st)
{
    return st.st_uid == ::geteuid();
}

// Calls visit(dir, relative, name, st) for every entry of a directory of
// ours, depth first, entering only directories that pass the checked walk.
template <typename Visit>
void walk_tree(int dir, const std::string &prefix, int depth, Visit &&visit)
{
    std::vector<std::string> names = entry_names(dir);
    for (const std::string &name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            // A directory that fails the checks is not entered, yet visit still gets it, so a
            // visitor has to test the owner itself.
            ts::unique_fd sub = ts::open_checked_dir_at(dir, name, false, kDirMode);
            if (sub)
                walk_tree(sub.get(), prefix + name + "/", depth + 1, visit);
        }
        // After its content, so that a visit may give a directory away.
        visit(dir, prefix + name, name, st);
    }
}

}  // namespace

Bundle Bundle::create(unique_fd out, const std::string &out_path)
{
    Bundle b;
    b.out_ = std::move(out);
    b.out_path_ = out_path;
    b.stem_ = time_stem();
    for (b.number_ = 1; b.number_ <= kMaxNames; ++b.number_) {
        b.name_ = b.number_ == 1 ? b.stem_ : b.stem_ + "-" + std::to_string(b.number_);
        if (exists_at(b.out_.get(), b.name_) ||
            exists_at(b.out_.get(), b.name_ + std::string(kArchiveSuffix)))
            continue;
        std::string partial = b.name_ + std::string(kPartialSuffix);
        if (::mkdirat(b.out_.get(), partial.c_str(), kDirMode) != 0) {
            if (errno == EEXIST)
                continue;
            fail(errno, "mkdir " + out_path + "/" + partial);
        }
        b.path_ = out_path + "/" + partial;
        b.dir_ = unique_fd(retry_eintr([&] {
            return ::openat(b.out_.get(), partial.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        struct stat st {};
        // In an output directory that others may write, what we made may
        // have been swapped for something of theirs at once.
        if (!b.dir_ || ::fstat(b.dir_.get(), &st) != 0 || !ours(st) ||
            ::fchmod(b.dir_.get(), kDirMode) != 0)
            fail(b.dir_ ? EPERM : errno, "open " + b.path_);
        unique_fd reserve(::openat(b.dir_.get(), kReserve,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   kFileMode));
        if (reserve)
            (void)::posix_fallocate(reserve.get(), 0, kManifestReserve);
        return b;
    }
    fail(EEXIST, "no free bundle name in " + out_path + " (" + b.stem_ + " to -" +
                     std::to_string(kMaxNames) + " are taken)");
}

unique_fd Bundle::open_dir(std::string_view relative, bool create) const
{
    ts::unique_fd d = ts::open_checked_dir_at(dir_.get(), relative, create, kDirMode);
    if (!d)
        fail(errno, "open " + path_ + "/" + std::string(relative));
    return d;
}

// The parent is opened first and the file then created by its bare name inside it. O_EXCL makes a
// name already present an error, never an overwrite.
unique_fd Bundle::create_file(std::string_view relative) const
{
    unique_fd parent = open_dir(parent_of(relative), true);
    std::string name = name_of(relative);
    unique_fd fd(retry_eintr([&] {
        return ::openat(parent.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    }));
    if (!fd)
        fail(errno, "create " + path_ + "/" + std::string(relative));
    return fd;
}

// The size is read once, before copying: for a file of 1000 bytes and a limit of 600, left starts
// at 600 and discarded is 400. When fstat() fails no file is created; when a later read fails, the
// bytes copied so far stay in the bundle and are counted.
CopyResult Bundle::copy_in(int source, std::string_view relative, std::uint64_t limit) const
{
    struct stat st {};
    if (::fstat(source, &st) != 0)
        return {FileStatus::kUnreadable, unreadable_reason(errno), 0, 0};
    // A file that is still growing is taken as it was when we looked.
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t left = std::min(size, limit);
    unique_fd out = create_file(relative);
    std::string what = path_ + "/" + std::string(relative);
    std::string buf(256 * 1024, '\0');
    CopyResult result{FileStatus::kCopied, "", 0, size - left};
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        ssize_t n = retry_eintr([&] { return ::read(source, buf.data(), want); });
        if (n < 0) {
            result.status = FileStatus::kUnreadable;
            result.reason = unreadable_reason(errno);
            break;
        }
        // The file shrank while it was copied: the status stays kCopied, and bytes tells how much
        // there was.
        if (n == 0)
            break;
        write_fully_or_throw(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)),
                             what);
        result.bytes += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    // Closed by hand, because an error the file system held back may show only here, and a
    // destructor could not report it.
    if (::close(out.release()) != 0)
        fail(errno, "close " + what);
    return result;
}

std::vector<std::string> Bundle::files() const
{
    std::vector<std::string> out;
    walk_tree(
        dir_.get(), "", 0,
        [&](int, const std::string &relative, const std::string &name, const struct stat &st) {
            // A link count above one means the file has another name, perhaps outside the bundle,
            // so it is not listed.
            if (S_ISREG(st.st_mode) && ours(st) && st.st_nlink == 1 && name != kReserve)
                out.push_back(relative);
        });
    std::sort(out.begin(), out.end());
    return out;
}

// The reserve goes first, since AT_REMOVEDIR removes only an empty directory; with anything else
// in it the bundle stays. It works on the partial name, so it has to be called before publish().
void Bundle::discard() const
{
    release_reserve();
    ::unlinkat(out_.get(), (name_ + std::string(kPartialSuffix)).c_str(), AT_REMOVEDIR);
}

void Bundle::release_reserve() const
{
    ::unlinkat(dir_.get(), kReserve, 0);
}

// Starts at the number create() chose and moves on when an archive or directory of that name has
// appeared since, so NAME.partial may end as NAME-2. partial is fixed before the loop, because the
// directory keeps its old name whichever number is tried. dir_ stays usable, as a rename does not
// affect an open descriptor.
void Bundle::publish()
{
    const std::string partial = name_ + std::string(kPartialSuffix);
    for (; number_ <= kMaxNames; ++number_) {
        std::string name = number_ == 1 ? stem_ : stem_ + "-" + std::to_string(number_);
        if (exists_at(out_.get(), name + std::string(kArchiveSuffix)))
            continue;
        if (rename_new(out_.get(), partial, name)) {
            name_ = name;
            path_ = out_path_ + "/" + name;
            sync_out();
            return;
        }
        if (errno != EEXIST)
            fail(errno, "rename " + path_);
    }
    fail(EEXIST, "no free name for " + path_);
}

// The temporary names run NAME.tar.gz.partial, NAME.tar.gz.partial2 and so on, so one left by an
// earlier run is not in the way. temp is what publish_beside() or remove_beside() takes later.
unique_fd Bundle::create_beside(const std::string &suffix, std::string &temp) const
{
    for (int n = 1; n <= kMaxNames; ++n) {
        temp = name_ + suffix + std::string(kPartialSuffix) + (n == 1 ? "" : std::to_string(n));
        unique_fd fd(retry_eintr([&] {
            return ::openat(out_.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        }));
        if (fd)
            return fd;
        if (errno != EEXIST)
            fail(errno, "create " + out_path_ + "/" + temp);
    }
    fail(EEXIST, "no free name for " + out_path_ + "/" + name_ + suffix);
}

// The number goes before the suffix, NAME.2.tar.gz after NAME.tar.gz, so the extension is kept.
// name_ is read at this point, so a file begun before publish() still gets the bundle's final
// name.
std::string Bundle::publish_beside(const std::string &temp, const std::string &suffix) const
{
    for (int n = 1; n <= kMaxNames; ++n) {
        std::string name = n == 1 ? name_ + suffix : name_ + "." + std::to_string(n) + suffix;
        if (rename_new(out_.get(), temp, name)) {
            sync_out();
            return out_path_ + "/" + name;
        }
        if (errno != EEXIST)
            fail(errno, "rename " + out_path_ + "/" + temp);
    }
    fail(EEXIST, "no free name for " + out_path_ + "/" + name_ + suffix);
}

void Bundle::remove_beside(const std::string &temp) const
{
    ::unlinkat(out_.get(), temp.c_str(), 0);
}

// The top directory can go first because dir_ is already open; those below go after their content,
// since once given away they would no longer count as ours. The first chown that fails ends the
// walk and leaves the rest with the old owner.
void Bundle::give_to(uid_t uid, gid_t gid) const
{
    if (::fchown(dir_.get(), uid, gid) != 0)
        fail(errno, "chown " + path_);
    walk_tree(
        dir_.get(), "", 0,
        [&](int dir, const std::string &relative, const std::string &name, const struct stat &st) {
            if (ours(st) && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
                ::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
                fail(errno, "chown " + path_ + "/" + relative);
        });
}

void Bundle::sync_out() const
{
    (void)::fsync(out_.get());
}

std::vector<std::string> partial_leftovers(int out, const std::string &out_path,
                                           std::string_view except)
{
    std::vector<std::string> found;
    // The suffix is looked for anywhere in the name, not just at its end, since create_beside()
    // may add a number after it, as in NAME.tar.gz.partial2.
    for (const std::string &name : entry_names(out))
        if (name.rfind("techsupport-", 0) == 0 && name.find(kPartialSuffix) != std::string::npos &&
            name != except)
            found.push_back(out_path + "/" + name);
    return found;
}

std::vector<std::string> Bundle::leftovers() const
{
    return partial_leftovers(out_.get(), out_path_, name_ + std::string(kPartialSuffix));
}

}  // namespace ts::svc
