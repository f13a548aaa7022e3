// Recursive watches over real directory trees.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "sandbox.h"
#include "watch_fixture.h"

namespace {

using ts::test::watch::Captured;
using ts::test::watch::listed_paths;
using ts::test::watch::Tree;

// Which events are asked for has no bearing on these tests: they look at the watches placed and
// read no event.
constexpr int k_events = IN_CREATE | IN_DELETE | IN_MODIFY;

// Drops the order and folds duplicates, so tests that depend on the order use listed_paths()
// directly.
std::set<std::string> listed_set()
{
    std::vector<std::string> paths = listed_paths();
    return {paths.begin(), paths.end()};
}

// d/ with sub-directories two levels deep, files at every level, a link to
// a directory and a link that loops.
class WatchTree : public testing::Test {
protected:
    void SetUp() override
    {
        // Empties the list before each test, so that what is listed comes from the test's own
        // walks.
        ASSERT_EQ(inotify_initialize(), 0);
        tree.dir("d/a/a1");
        tree.dir("d/x/inner");
        // xy begins with the name of its neighbour x, which shows whether excluding d/x compares
        // whole names or leading parts.
        tree.dir("d/xy");
        tree.file("d/f1");
        tree.file("d/a/f2");
        tree.file("d/a/a1/f3");
        tree.file("d/x/inner/f4");
        tree.link("d/link_to_a", tree.at("d/a"));
        // Points to itself, so an attempt to open it ends in ELOOP.
        tree.link("d/loop", tree.at("d/loop"));
        d = tree.at("d");
    }

    // Turns names relative to the tree into the full paths that the list holds. A directory has to
    // be given with its trailing slash, since that is how it is listed.
    std::set<std::string> dirs(std::initializer_list<const char *> relative) const
    {
        std::set<std::string> paths;
        for (const char *r : relative)
            paths.insert(tree.at(r));
        return paths;
    }

    Tree tree;
    std::string d;
};

TEST_F(WatchTree, FileIsWatchedUnderTheCallersPath)
{
    for (const char *relative : {"d/f1", "d/a/a1/f3"}) {
        SCOPED_TRACE(relative);
        // Each round needs an empty list, because the comparison below expects exactly one entry.
        ASSERT_EQ(inotify_initialize(), 0);
        std::string file = tree.at(relative);
        EXPECT_EQ(inotify_watch_recursively_with_exclude(file.c_str(), k_events, nullptr), 0);
        EXPECT_EQ(get_inotify_error(), 0);
        EXPECT_EQ(listed_paths(), std::vector<std::string>{file})
            << "no slash is added to a file's path";
    }
}

TEST_F(WatchTree, EveryDirectoryDeepestFirstAndNoFile)
{
    // Both spellings of the start have to give the same paths; a doubled slash would show in the
    // set.
    for (const std::string &start : {d, d + "/"}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(inotify_initialize(), 0);
        EXPECT_EQ(inotify_watch_recursively_with_exclude(start.c_str(), k_events, nullptr), 0);
        EXPECT_EQ(get_inotify_error(), 0);
        EXPECT_EQ(listed_set(), dirs({"d/", "d/a/", "d/a/a1/", "d/x/", "d/x/inner/", "d/xy/"}));
        // The list runs newest first, so its front is the watch placed last.
        EXPECT_EQ(listed_paths().front(), d + "/") << "the starting directory is watched last";

        // Deepest first: the kernel numbers watches in the order they are
        // placed, so every directory has a higher number than those below it.
        for (const std::string &path : listed_paths()) {
            for (const std::string &below : listed_paths()) {
                // The directories are listed with a trailing slash, so starts_with() means "lies
                // below": d/x/ is no beginning of d/xy/. For d/a/a1/, d/a/ and d/ the numbers have
                // to rise in that order.
                if (below != path && below.starts_with(path)) {
                    EXPECT_LT(inotify_walk_list_with_filename(below.c_str()),
                              inotify_walk_list_with_filename(path.c_str()))
                        << below << " under " << path;
                }
            }
        }
    }
}

TEST_F(WatchTree, ExcludedDirectoryAndEverythingBelowIt)
{
    struct Case {
        std::vector<std::string> exclude;
        std::set<std::string> watched;
    };
    std::set<std::string> all = dirs({"d/", "d/a/", "d/a/a1/", "d/x/", "d/x/inner/", "d/xy/"});
    std::set<std::string> without_x = dirs({"d/", "d/a/", "d/a/a1/", "d/xy/"});
    // An excluded path has to equal the path of a directory, give or take one trailing slash.
    // Leaving out d/a takes d/a/a1 with it, whereas leaving out d/x/inner keeps d/x itself.
    const Case cases[] = {
        {{d + "/x"}, without_x},
        {{d + "/x/"}, without_x},
        {{d + "/nothing", d + "/x"}, without_x},
        {{d + "/a", d + "/x/inner/"}, dirs({"d/", "d/x/", "d/xy/"})},
        {{d + "/x//"}, all},         // only one trailing slash is dropped
        {{d + "/x/inner/f4"}, all},  // files are never watched anyway
        {{d + "/xy/.."}, all},       // no normalisation
        {{d, d + "/"}, all},         // never applied to the starting path
        {{""}, all},
        {{}, all},
    };
    for (const Case &c : cases) {
        std::vector<char *> list;
        std::string shown;
        for (const std::string &e : c.exclude) {
            // The parameter wants plain char pointers. They point into c.exclude, which outlives
            // the call.
            list.push_back(const_cast<char *>(e.c_str()));
            shown += "'" + e + "' ";
        }
        // A null pointer ends the list. In the last row it is the sole element, which makes an
        // empty list rather than a missing one.
        list.push_back(nullptr);
        SCOPED_TRACE("exclude " + shown);
        ASSERT_EQ(inotify_initialize(), 0);
        EXPECT_EQ(inotify_watch_recursively_with_exclude(d.c_str(), k_events, list.data()), 0);
        EXPECT_EQ(listed_set(), c.watched);
    }
}

TEST_F(WatchTree, LinkInsideIsNotFollowedButALinkAtTheStartIs)
{
    ASSERT_EQ(inotify_watch_recursively_with_exclude(d.c_str(), k_events, nullptr), 0);
    for (const std::string &path : listed_paths())
        EXPECT_EQ(path.find("link_to_a"), std::string::npos) << path;

    ASSERT_EQ(inotify_initialize(), 0);
    std::string link = tree.at("d/link_to_a");
    // A link given as the start is entered, and the paths keep the caller's name for it:
    // link_to_a/a1/, not a/a1/.
    ASSERT_EQ(inotify_watch_recursively_with_exclude(link.c_str(), k_events, nullptr), 0);
    EXPECT_EQ(listed_set(), (std::set<std::string>{link + "/", link + "/a1/"}));
}

TEST_F(WatchTree, StartThatCannotBeOpened)
{
    struct Case {
        const char *name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing", tree.at("none"), ENOENT},
        {"missing below a file", tree.at("d/f1/below"), ENOTDIR},
        {"4096 characters", "/" + std::string(4095, 'p'), ENAMETOOLONG},
        {"looping link", tree.at("d/loop"), ELOOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Captured err(STDERR_FILENO);
        int result = inotify_watch_recursively_with_exclude(c.path.c_str(), k_events, nullptr);
        std::string printed = err.text();
        if (c.error == ENOTDIR) {
            // Handed to the single watch, which reports the kernel's refusal.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(printed,
                      "Watch " + c.path + " with errno(" + std::to_string(ENOTDIR) + ")\n");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(printed, "");
        }
        // Compared in each row, also in the one that returned 0: there the recorded error and the
        // empty list are what tell that no watch was placed.
        EXPECT_EQ(get_inotify_error(), c.error);
        EXPECT_TRUE(listed_paths().empty());
    }
    EXPECT_EQ(inotify_watch_recursively_with_exclude(nullptr, k_events, nullptr), -1);
    EXPECT_EQ(get_inotify_error(), EINVAL);
}

// Creates a chain of directories below base whose full path is longer than
// the system takes, and removes it again (relative to descriptors, since no
// full path to its depths can be used).
class DeepChain {
public:
    // Each directory is made and opened relative to the one above it, so no call is handed more
    // than one new name. 25 levels of 201 characters add 5025, more than the 4096 of PATH_MAX.
    // base must exist already.
    explicit DeepChain(const std::string &base) : base_(base)
    {
        int fd = ::open(base.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth_ && fd >= 0; ++i) {
            EXPECT_EQ(::mkdirat(fd, name_.c_str(), 0755), 0);
            int next = ::openat(fd, name_.c_str(), O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            // One level stays open between rounds. If an open fails, fd turns negative, the loop
            // ends and the check below reports it.
            fd = next;
        }
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    ~DeepChain() { remove_level(::open(base_.c_str(), O_DIRECTORY | O_CLOEXEC), 0); }
    DeepChain(const DeepChain &) = delete;
    DeepChain &operator=(const DeepChain &) = delete;

private:
    // Takes over fd and closes it. The recursion goes to the innermost directory first, because a
    // directory must be empty to be removed; at the deepest point 26 descriptors are open. Level
    // 25 has no child, so its unlinkat() fails and is ignored.
    void remove_level(int fd, int level)
    {
        if (fd < 0)
            return;
        if (level < depth_)
            remove_level(::openat(fd, name_.c_str(), O_DIRECTORY | O_CLOEXEC), level + 1);
        ::unlinkat(fd, name_.c_str(), AT_REMOVEDIR);
        ::close(fd);
    }

    std::string base_;
    // Below the limit of 255 for a single name, so that it is the length of the whole path that
    // gets refused.
    std::string name_ = std::string(200, 'n');
    int depth_ = 25;
};

TEST_F(WatchTree, EntryPathTooLongEndsTheWalk)
{
    // A local is destroyed before the fixture's members, so the chain is gone by the time the tree
    // is taken down.
    DeepChain chain(tree.at("d/a/a1"));
    EXPECT_EQ(inotify_watch_recursively_with_exclude(d.c_str(), k_events, nullptr), -1);
    EXPECT_EQ(get_inotify_error(), ENAMETOOLONG);
    // Whatever was placed before the failure stays listed, and d/ itself
    // was never reached.
    EXPECT_EQ(inotify_walk_list_with_filename((d + "/").c_str()), -1);
    // Which neighbours of d/a come before it depends on the order in which the directory is read,
    // so the exact list is not compared.
    for (const std::string &path : listed_paths())
        EXPECT_EQ(path.back(), '/') << path;
}

TEST_F(WatchTree, UnreadableSubDirectoriesAreSkipped)
{
    tree.dir("d/locked/inner", 0755);
    tree.dir("d/locked", 0000);
    tree.dir("d/unsearchable/sub", 0755);
    tree.dir("d/unsearchable", 0644);
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
    ts::test::run_in_child([&] {
        // Only without root's override does the kernel refuse the reads.
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
        ASSERT_EQ(inotify_initialize(), 0);

        EXPECT_EQ(inotify_watch_recursively_with_exclude(d.c_str(), k_events, nullptr), 0);
        EXPECT_EQ(get_inotify_error(), 0) << "the last watch placed, on d/, succeeded";
        EXPECT_EQ(listed_set(), dirs({"d/", "d/a/", "d/a/a1/", "d/x/", "d/x/inner/", "d/xy/",
                                      "d/unsearchable/"}));

        std::string locked = tree.at("d/locked");
        ASSERT_EQ(inotify_initialize(), 0);
        EXPECT_EQ(inotify_watch_recursively_with_exclude(locked.c_str(), k_events, nullptr), -1);
        EXPECT_EQ(get_inotify_error(), EACCES);
        EXPECT_TRUE(listed_paths().empty());
    });
}

}  // namespace
