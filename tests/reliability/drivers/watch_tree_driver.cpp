// A recursive watch over a small tree (sub-directories, an excluded one, a
// file and a link to a directory) with one call of the library failing. A
// fault in a directory walk or a path allocation ends the walk with -1 and
// the fault's error; a list entry that cannot be allocated only loses that
// entry (its kernel watch stays) and the walk goes on. Every listed path is
// one the walk may list. Afterwards a new walk lists the whole tree and the
// watches deliver events.
#include <techsupport/fsui.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "driver.h"

namespace {

constexpr int k_events = IN_CREATE | IN_DELETE;

struct Tree {
    std::string root;
    std::set<std::string> watched;  // the directories a walk lists
    std::string excluded;
};

Tree make_tree()
{
    Tree t;
    t.root = ts::test::driver::tmp_root() + "/tree";
    for (const char *dir : {"", "/a", "/a/a1", "/a/a2", "/b", "/c", "/c/c1"}) {
        const std::string path = t.root + dir;
        ::mkdir(path.c_str(), 0755);
        t.watched.insert(path + "/");
    }
    t.excluded = t.root + "/c";
    t.watched.erase(t.root + "/c/");
    t.watched.erase(t.root + "/c/c1/");
    std::fclose(std::fopen((t.root + "/a/file").c_str(), "we"));
    (void)!::symlink("a", (t.root + "/link").c_str());
    return t;
}

// The paths in the watch list, checked against what the walk may list.
std::set<std::string> listed(ts::test::driver::Run &run, const Tree &tree)
{
    std::set<std::string> paths;
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        const auto *entry = reinterpret_cast<const fs_inotify_t *>(
            reinterpret_cast<const char *>(node) - offsetof(fs_inotify_t, list));
        run.expect(tree.watched.count(entry->path) == 1, std::string("listed: ") + entry->path);
        run.expect(find_inotify_filename_from_wd(entry->wd) != nullptr, "unmapped descriptor");
        paths.insert(entry->path);
    }
    return paths;
}

// An event in a watched directory arrives and maps back to its path.
bool event_arrives(const std::string &dir)
{
    const std::string file = dir + "event";
    std::fclose(std::fopen(file.c_str(), "we"));
    char *events = nullptr;
    const int units = inotify_next_events(2, &events);
    bool mapped =
        units > 0 && events != nullptr &&
        dir == find_inotify_filename_from_wd(reinterpret_cast<inotify_event *>(events)->wd);
    std::free(events);
    return mapped;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    const Tree tree = make_tree();
    if (inotify_initialize() != 0) {
        std::perror("inotify_initialize");
        return 2;
    }
    std::string exclude_entry = tree.excluded;
    char *exclude_list[] = {exclude_entry.data(), nullptr};

    int r = 0;
    run.faulted([&] {
        r = inotify_watch_recursively_with_exclude(tree.root.c_str(), k_events, exclude_list);
    });
    const int error = get_inotify_error();

    const ts_fault_report &f = run.report();
    const std::set<std::string> first = listed(run, tree);
    if (!f.injected) {
        run.expect(r == 0 && error == 0, "walk result " + std::to_string(r));
        run.expect(first == tree.watched, "the walk missed directories");
    } else if (run.hit("calloc")) {
        // Only the entry that could not be allocated is missing, and the
        // error is left only when it was the root's, the last one placed.
        run.expect(r == 0, "walk result " + std::to_string(r));
        run.expect(first.size() + 1 == tree.watched.size(), "more than one entry missing");
        const bool root_missing = first.count(tree.root + "/") == 0;
        run.expect(error == (root_missing ? ENOMEM : 0),
                   "error after the walk " + std::to_string(error));
    } else {
        run.expect(r == -1, "walk result " + std::to_string(r));
        run.expect(error == f.error, "error after the walk " + std::to_string(error));
    }

    run.expect(inotify_watch_recursively_with_exclude(tree.root.c_str(), k_events, exclude_list) ==
                   0,
               "the next walk failed");
    run.expect(listed(run, tree) == tree.watched, "the next walk missed directories");
    run.expect(event_arrives(tree.root + "/a/a1/"), "no event from a watched directory");
    return run.finish();
}
