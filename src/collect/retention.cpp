// Retention: the list keeps the module directories of at most six days, and
// a directory that leaves the list takes its collection files with it, so
// that the collection stays bounded on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "collect/collect_internal.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"
#include "internal/list.h"
#include "internal/unique_handle.h"

namespace ts::collect {
namespace {

constexpr int k_kept_dirs = 6;

// The names the collection gives its files: "%d.txt" of a number from 1 up.
bool is_numbered_file(std::string_view name) noexcept
{
    constexpr std::string_view suffix = ".txt";
    if (name.size() <= suffix.size() || tail_from(name, name.size() - suffix.size()) != suffix)
        return false;
    std::string_view number = head_of(name, name.size() - suffix.size());
    if (number.front() < '1' || number.front() > '9')
        return false;
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_below(std::string_view path, std::string_view dir) noexcept
{
    return path.size() > dir.size() && head_of(path, dir.size()) == dir && path[dir.size()] == '/';
}

// A directory that a remaining entry names, or holds one that it names. The
// same module directory is listed again after a clock set back, and a day
// directory holds the directories of other modules' entries.
bool still_listed(const tech_info_file_t &st, std::string_view dir) noexcept
{
    const list_head *head = &st.file_list;
    for (list_head *node = head->next; node != head; node = node->next) {
        // The analyzer loses the links of the circular list, whose nodes are
        // never null while they are in it.
        // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
        std::string_view listed = TS_LIST_ENTRY(node, tech_file_info_t, list)->file_dir;
        if (listed == dir || is_below(listed, dir))
            return true;
    }
    return false;
}

// Removes the numbered regular files in dir, reached by the checked walk, so
// that no planted link or foreign directory can point the removal elsewhere.
void remove_numbered_files(const tech_info_file_t &st, const char *dir) noexcept
{
    char root[k_path_size];
    std::string_view below;
    if (!below_root(st, dir, root, below))
        return;
    common::runtime_dir checked(root, below, false);
    if (!checked)
        return;
    int fd = checked.open_self();
    if (fd < 0)
        return;
    unique_dir entries(::fdopendir(fd));
    if (!entries) {
        ::close(fd);
        return;
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        struct stat status {};
        if (is_numbered_file(entry->d_name) &&
            ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            ::unlinkat(fd, entry->d_name, 0);
    }
}

// Removes the empty directory path from its checked parent: 0, or -1.
int remove_dir(const tech_info_file_t &st, const char *path) noexcept
{
    char root[k_path_size];
    std::string_view below;
    if (!below_root(st, path, root, below))
        return -1;
    std::size_t slash = below.rfind('/');
    if (slash == std::string_view::npos)
        return -1;  // the collection root itself is never removed
    char name[k_path_size];
    copy_cut(name, sizeof name, below.data() + slash + 1, below.size() - slash - 1);
    common::runtime_dir parent(root, head_of(below, slash), false);
    char at_path[PATH_MAX];
    return parent && parent.entry(name, at_path) ? ::unlinkat(parent.at(), at_path, AT_REMOVEDIR)
                                                 : -1;
}

// The path without its last component (and the slashes before it).
std::string_view parent_of(std::string_view path) noexcept
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : head_of(path, slash);
}

// Removes the module directory, then each parent below the collection root
// that became empty by that and that no remaining entry needs.
void remove_module_dir(const tech_info_file_t &st, const char *dir) noexcept
{
    if (still_listed(st, dir))
        return;
    remove_numbered_files(st, dir);
    if (remove_dir(st, dir) != 0)
        return;
    std::string_view root = st.root_dir;
    char path[k_path_size];
    for (std::string_view parent = parent_of(dir);
         is_below(parent, root) && !still_listed(st, parent); parent = parent_of(parent)) {
        std::memcpy(path, parent.data(), parent.size());
        path[parent.size()] = '\0';
        if (remove_dir(st, path) != 0)
            return;
    }
}

}  // namespace

void drop_old_dirs(tech_info_file_t &st) noexcept
{
    while (st.file_num > k_kept_dirs && !list_empty(&st.file_list)) {
        list_head *oldest = st.file_list.next;
        // The analyzer loses the links: the list_del of the round before has
        // moved file_list.next on past the entry it freed.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        list_del(oldest);
        auto *entry = TS_LIST_ENTRY(oldest, tech_file_info_t, list);
        remove_module_dir(st, entry->file_dir);
        std::free(entry);
        st.file_num -= 1;
    }
}

}  // namespace ts::collect
