// Single watches: the three outcomes of placing one, and removal by path.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fault_injection.h"
#include "watch_fixture.h"

namespace {

using ts::test::watch::Captured;
using ts::test::watch::drain_events;
using ts::test::watch::Event;
using ts::test::watch::listed_paths;
using ts::test::watch::Tree;

class WatchFile : public testing::Test {
protected:
    // Each test relies on starting with an empty list and a working descriptor. A fatal failure
    // here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(inotify_initialize(), 0); }
    Tree tree;
};

// One shared bit is enough for a match, so further flags that the kernel sets in the same event do
// no harm.
bool has_event(const std::vector<Event> &events, int wd, unsigned mask)
{
    return std::any_of(events.begin(), events.end(),
                       [&](const Event &e) { return e.wd == wd && (e.mask & mask) != 0; });
}

TEST_F(WatchFile, AcceptedWatchIsListedUnderTheCallersPath)
{
    std::string file = tree.file("f");
    Captured err(STDERR_FILENO);
    // The return value is 0 for a refused watch as well, so the empty error output and the error
    // number are what tell success apart.
    EXPECT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(get_inotify_error(), 0);
    int wd = inotify_walk_list_with_filename(file.c_str());
    ASSERT_GE(wd, 0);

    // The same path again: the kernel gives the same descriptor, listed twice.
    EXPECT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    EXPECT_EQ(listed_paths(), (std::vector<std::string>{file, file}));
    EXPECT_EQ(inotify_walk_list_with_filename(file.c_str()), wd);

    // Changing the mode raises IN_ATTRIB, the one event asked for. It must come after the watch is
    // placed, since inotify does not report earlier changes.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(has_event(drain_events(), wd, IN_ATTRIB)) << "the mask reached the kernel";
}

TEST_F(WatchFile, RefusedWatchReturnsZeroWithTheError)
{
    struct Case {
        const char *name;
        std::string path;
        int events;
        int error;
    };
    std::string file = tree.file("f");
    // The kernel itself gives these errors: a mask without any event bit is EINVAL, and 5001
    // characters exceed PATH_MAX.
    const Case cases[] = {
        {"missing file", tree.at("missing"), IN_ALL_EVENTS, ENOENT},
        {"empty mask", file, 0, EINVAL},
        {"path too long", "/" + std::string(5000, 'p'), IN_ALL_EVENTS, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Captured err(STDERR_FILENO);
        EXPECT_EQ(inotify_watch_file(c.path.c_str(), c.events), 0);
        EXPECT_EQ(err.text(), "Watch " + c.path + " with errno(" + std::to_string(c.error) + ")\n");
        EXPECT_EQ(get_inotify_error(), c.error);
        EXPECT_TRUE(listed_paths().empty());
    }
}

TEST_F(WatchFile, FullListKeepsTheKernelWatch)
{
    // Fills the list without asking the kernel for anything. The invented descriptors start at
    // 100000, far above the small numbers that a new inotify instance hands out, so the last
    // lookup of this test cannot meet one of them by chance.
    for (int i = 0; i < FS_INOTIFY_LIST_MAX; ++i)
        ASSERT_EQ(inotify_add_watch_list(("/w/" + std::to_string(i)).c_str(), 100000 + i), 0);
    std::string file = tree.file("f");
    Captured err(STDERR_FILENO);
    EXPECT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    EXPECT_EQ(err.text(),
              "Failed to add watch " + file + " with errno(" + std::to_string(E2BIG) + ")\n");
    EXPECT_EQ(get_inotify_error(), E2BIG);
    EXPECT_EQ(inotify_walk_list_with_filename(file.c_str()), -1);

    // The kernel accepted the watch before the list refused the entry, and it is not taken back:
    // events arrive with a descriptor for which no path can be found.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    std::vector<Event> events = drain_events();
    ASSERT_FALSE(events.empty()) << "the unlisted watch still reports";
    EXPECT_EQ(find_inotify_filename_from_wd(events.front().wd), nullptr);
}

TEST_F(WatchFile, ImpossibleDescriptorFromTheKernel)
{
    std::string file = tree.file("f");
    ts::test::fault::arm_inotify_add_watch(-5);
    Captured err(STDERR_FILENO);
    EXPECT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), -1);
    EXPECT_EQ(err.text(), "Failed to watch " + file + ": returned wd was -5 (expected -1 or >0 )");
    EXPECT_EQ(get_inotify_error(), 0);
    EXPECT_TRUE(listed_paths().empty());
}

TEST_F(WatchFile, NullFileName)
{
    Captured err(STDERR_FILENO);
    EXPECT_EQ(inotify_watch_file(nullptr, IN_ALL_EVENTS), -1);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(get_inotify_error(), EINVAL);
    // Removal by a null name counts as nothing to remove and returns 0, whereas adding one is an
    // error.
    EXPECT_EQ(inotify_remove_watch_by_name(nullptr), 0);
}

TEST_F(WatchFile, RemoveUnlistedPathAsksNothing)
{
    // A bad descriptor would make any kernel call fail: nothing is asked.
    inotify_fd = -1;
    Captured err(STDERR_FILENO);
    // The path is looked up in the list first, and a miss ends the call with 0 before the
    // descriptor is used.
    EXPECT_EQ(inotify_remove_watch_by_name(tree.at("never").c_str()), 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(get_inotify_error(), 0);
}

TEST_F(WatchFile, RemoveDropsTheKernelWatchAndEveryEntry)
{
    std::string file = tree.file("f");
    std::string other = tree.file("g");
    ASSERT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    ASSERT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    ASSERT_EQ(inotify_watch_file(other.c_str(), IN_ATTRIB), 0);
    // Fetched before the removal, because the lookup by path has nothing to find afterwards.
    int wd = inotify_walk_list_with_filename(file.c_str());

    EXPECT_EQ(inotify_remove_watch_by_name(file.c_str()), 0);
    EXPECT_EQ(get_inotify_error(), 0);
    // One call takes out both entries of the path and leaves the other file's entry alone.
    EXPECT_EQ(listed_paths(), std::vector<std::string>{other});
    std::vector<Event> events = drain_events();
    EXPECT_TRUE(has_event(events, wd, IN_IGNORED)) << "the kernel dropped the watch";
}

TEST_F(WatchFile, RemoveAWatchTheKernelAlreadyDropped)
{
    std::string file = tree.file("f");
    // Deleting the file's last link makes the kernel drop the watch by itself and send IN_IGNORED,
    // while the list still holds the entry.
    ASSERT_EQ(inotify_watch_file(file.c_str(), IN_DELETE_SELF), 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    int wd = inotify_walk_list_with_filename(file.c_str());
    EXPECT_TRUE(has_event(drain_events(), wd, IN_IGNORED));

    Captured err(STDERR_FILENO);
    // The kernel no longer knows the descriptor and answers EINVAL. The entry is kept in that
    // case, so a caller has to clear it separately.
    EXPECT_EQ(inotify_remove_watch_by_name(file.c_str()), -1);
    EXPECT_EQ(err.text(),
              "Failed to remove watch on " + file + ": errno(" + std::to_string(EINVAL) + ")\n");
    EXPECT_EQ(get_inotify_error(), EINVAL);
    EXPECT_EQ(listed_paths(), std::vector<std::string>{file}) << "the entry stays";

    // This call works on the list alone, so it succeeds where the kernel refused.
    inotify_del_watch_by_name(file.c_str());
    EXPECT_TRUE(listed_paths().empty());
}

}  // namespace
