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

namespace {

constexpr int k_kept_dirs = 6;

class unique_dir {
public:
    explicit unique_dir(DIR *dir) noexcept : dir_(dir) {}
    unique_dir(const unique_dir &) = delete;
    unique_dir &operator=(const unique_dir &) = delete;
    ~unique_dir()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    DIR *get() const noexcept { return dir_; }

private:
    DIR *dir_;
};

// The names the collection gives its files: "%d.txt" of a number from 1 up.
bool is_numbered_file(std::string_view name)
{
    constexpr std::string_view suffix = ".txt";
    if (name.size() <= suffix.size() || ts::tail_from(name, name.size() - suffix.size()) != suffix)
        return false;
    std::string_view number = ts::head_of(name, name.size() - suffix.size());
    if (number.front() < '1' || number.front() > '9')
        return false;
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_below(std::string_view path, std::string_view dir)
{
    return path.size() > dir.size() && ts::head_of(path, dir.size()) == dir &&
           path[dir.size()] == '/';
}

// A directory that a remaining entry names, or holds one that it names. The
// same module directory is listed again after a clock set back, and a day
// directory holds the directories of other modules' entries.
bool still_listed(std::string_view dir)
{
    const list_head *head = &g_tech_exper_collect.file_list;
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
void remove_numbered_files(const char *dir)
{
    char root[k_collect_path_size];
    std::string_view below;
    if (!tech_collect_below_root(dir, root, below))
        return;
    ts::common::runtime_dir checked(root, below, false);
    if (!checked)
        return;
    int fd = checked.open_self();
    if (fd < 0)
        return;
    unique_dir entries(::fdopendir(fd));
    if (entries.get() == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        struct stat st {};
        if (is_numbered_file(entry->d_name) &&
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(fd, entry->d_name, 0);
    }
}

// Removes the empty directory path from its checked parent: 0, or -1.
int remove_dir(const char *path)
{
    char root[k_collect_path_size];
    std::string_view below;
    if (!tech_collect_below_root(path, root, below))
        return -1;
    std::size_t slash = below.rfind('/');
    if (slash == std::string_view::npos)
        return -1;  // the collection root itself is never removed
    char name[k_collect_path_size];
    ts::copy_cut(name, sizeof name, below.data() + slash + 1, below.size() - slash - 1);
    ts::common::runtime_dir parent(root, ts::head_of(below, slash), false);
    char at_path[PATH_MAX];
    return parent && parent.entry(name, at_path) ? ::unlinkat(parent.at(), at_path, AT_REMOVEDIR)
                                                 : -1;
}

// The path without its last component (and the slashes before it).
std::string_view parent_of(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : ts::head_of(path, slash);
}

// Removes the module directory, then each parent below the collection root
// that became empty by that and that no remaining entry needs.
void remove_module_dir(const char *dir)
{
    if (still_listed(dir))
        return;
    remove_numbered_files(dir);
    if (remove_dir(dir) != 0)
        return;
    std::string_view root = g_tech_exper_collect.root_dir;
    char path[k_collect_path_size];
    for (std::string_view parent = parent_of(dir); is_below(parent, root) && !still_listed(parent);
         parent = parent_of(parent)) {
        std::memcpy(path, parent.data(), parent.size());
        path[parent.size()] = '\0';
        if (remove_dir(path) != 0)
            return;
    }
}

}  // namespace

void tech_collect_drop_old_dirs()
{
    tech_info_file_t &st = g_tech_exper_collect;
    while (st.file_num > k_kept_dirs && !ts::list_empty(&st.file_list)) {
        list_head *oldest = st.file_list.next;
        // The analyzer loses the links: the list_del of the round before has
        // moved file_list.next on past the entry it freed.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        ts::list_del(oldest);
        auto *entry = TS_LIST_ENTRY(oldest, tech_file_info_t, list);
        remove_module_dir(entry->file_dir);
        std::free(entry);
        st.file_num -= 1;
    }
}
