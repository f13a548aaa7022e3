// A recursive watch over 4,000 directories against a raw walk that places
// inotify_add_watch on every directory itself.
#include <techsupport/fsui.h>

#include <dirent.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scratch_tree.h"
#include "side_by_side.h"

namespace {

constexpr int k_events = IN_CREATE | IN_DELETE | IN_MOVE | IN_MODIFY;
constexpr int k_rounds = 9;

// The baseline: one path buffer, the entry type from readdir where the file
// system gives it, a watch on every directory after those below it.
int raw_walk(int fd, char *path, std::size_t len)
{
    DIR *dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    int watches = 0;
    while (const dirent *item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        std::size_t name_len = std::strlen(item->d_name);
        if (len + name_len + 2 >= PATH_MAX)
            continue;
        std::memcpy(path + len, item->d_name, name_len);
        path[len + name_len] = '\0';
        bool is_dir = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat status {};
            is_dir = ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
        }
        if (is_dir) {
            path[len + name_len] = '/';
            path[len + name_len + 1] = '\0';
            watches += raw_walk(fd, path, len + name_len + 1);
        }
        path[len] = '\0';
    }
    ::closedir(dir);
    return watches + (::inotify_add_watch(fd, path, k_events) >= 0 ? 1 : 0);
}

// 1 + 40 + 40 * 99 directories, and two files in each of the 40.
void make_tree(ts::bench::watch::ScratchTree &tree)
{
    char name[64];
    for (int top = 0; top < 40; ++top) {
        std::snprintf(name, sizeof name, "t%d", top);
        tree.dir(name);
        std::snprintf(name, sizeof name, "t%d/a.txt", top);
        tree.file(name);
        std::snprintf(name, sizeof name, "t%d/b.log", top);
        tree.file(name);
        for (int sub = 0; sub < 99; ++sub) {
            std::snprintf(name, sizeof name, "t%d/s%d", top, sub);
            tree.dir(name);
        }
    }
}

}  // namespace

int main()
{
    ts::bench::pin_to_cpu(0);
    ts::bench::watch::ScratchTree tree;
    make_tree(tree);
    std::size_t dirs = tree.dirs().size();
    std::string root = tree.root();

    // Every run places its watches on a fresh instance that stays open until
    // the end, so that neither side pays for tearing down the other's.
    std::vector<int> raw_instances;
    std::vector<int> library_instances;
    std::size_t listed = 0;
    auto library = [&](std::size_t) {
        inotify_initialize();
        library_instances.push_back(inotify_fd);
        inotify_watch_recursively_with_exclude(root.c_str(), k_events, nullptr);
        listed = 0;
        for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next)
            ++listed;
    };
    int raw_watches = 0;
    auto raw = [&](std::size_t) {
        int fd = ::inotify_init1(IN_CLOEXEC);
        raw_instances.push_back(fd);
        char path[PATH_MAX];
        std::snprintf(path, sizeof path, "%s/", root.c_str());
        raw_watches = raw_walk(fd, path, std::strlen(path));
    };
    ts::bench::Comparison c = ts::bench::side_by_side(1, k_rounds, library, raw);
    if (listed != dirs || static_cast<std::size_t>(raw_watches) != dirs) {
        std::fprintf(stderr, "expected %zu watches, library listed %zu, raw placed %d\n", dirs,
                     listed, raw_watches);
        return 1;
    }
    ts::bench::report("recursive watch of " + std::to_string(dirs) + " directories", c, "time",
                      "<= 1.3");
    for (int fd : raw_instances)
        ::close(fd);
    for (int fd : library_instances)
        ::close(fd);
    return 0;
}
