#include "storage/make_dirs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/runtime_dir.h"
#include "internal/checked_dir.h"
#include "internal/fixed_text.h"
#include "internal/unique_fd.h"

namespace ts::storage {
namespace {

constexpr char k_fs_root[] = "/";

// A refusal that another user could have caused. A file of root's or ours
// where a directory belongs is only in the way: nobody else can turn it
// into a link, since its directory passed.
bool is_attack(const dir_refusal &why) noexcept
{
    if (why.kind == dir_refusal_kind::none)
        return false;
    if (why.kind != dir_refusal_kind::not_directory)
        return true;
    return S_ISLNK(why.mode) || (why.owner != 0 && why.owner != ::geteuid());
}

// The levels of path below "/", checked from root_dir (made when create is
// set); a failure is classified, and reported when it is an attack.
dir_outcome check_levels(int root_dir, std::string_view below, bool create) noexcept
{
    char rel[PATH_MAX];
    dir_refusal why;
    if (check_dirs_below(root_dir, below, create, rel, sizeof rel, &why))
        return dir_outcome::usable;
    if (!is_attack(why))
        return dir_outcome::not_there;
    common::report_refused_dir(k_fs_root, below, why);
    return dir_outcome::refused;
}

// path without its leading and trailing "/": the levels below the root.
std::string_view below_root(const char *path) noexcept
{
    std::string_view below(path);
    while (!below.empty() && below.front() == '/')
        below.remove_prefix(1);
    while (!below.empty() && below.back() == '/')
        below.remove_suffix(1);
    return below;
}

dir_outcome open_fs_root(unique_fd &root) noexcept
{
    dir_refusal why;
    root = open_checked_root(k_fs_root, &why);
    if (root)
        return dir_outcome::usable;
    common::report_refused_dir(k_fs_root, {}, why);
    return why.kind == dir_refusal_kind::none ? dir_outcome::not_there : dir_outcome::refused;
}

}  // namespace

dir_outcome make_dir(const char *path) noexcept
{
    unique_fd root;
    if (dir_outcome opened = open_fs_root(root); opened != dir_outcome::usable)
        return opened;
    const std::string_view below = below_root(path);
    const std::size_t slash = below.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : head_of(below, slash);
    if (dir_outcome up = check_levels(root.get(), parent, false); up != dir_outcome::usable)
        return up;
    // The levels above passed, so only root or we can have put anything
    // there: the relative path reaches the directory just checked.
    char rel[PATH_MAX];
    if (below.empty() || below.size() >= sizeof rel)
        return check_levels(root.get(), below, false);
    std::memcpy(rel, below.data(), below.size());
    rel[below.size()] = '\0';
    const int made = ::mkdirat(root.get(), rel, k_checked_dir_mode) == 0 ? 0 : errno;
    const dir_outcome outcome = check_levels(root.get(), below, false);
    if (outcome == dir_outcome::not_there && made != 0)
        errno = made;
    return outcome;
}

dir_outcome make_dirs(const char *path) noexcept
{
    unique_fd root;
    if (dir_outcome opened = open_fs_root(root); opened != dir_outcome::usable)
        return opened;
    return check_levels(root.get(), below_root(path), true);
}

}  // namespace ts::storage
