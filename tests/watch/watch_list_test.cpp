// The watch list: order, duplicates, the 5000-entry cap, cut paths, renames.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "fault_injection.h"
#include "watch_fixture.h"

namespace {

std::string printed_list()
{
    ts::test::watch::Captured out(STDOUT_FILENO);
    print_inotify_list();
    return out.text();
}

// Gives entry i the path prefix + i and the number i, so no two entries are alike. ASSERT_EQ needs
// a function returning void, and a failure leaves only this helper: the calling test goes on with
// a shorter list.
void fill_list(int count, const std::string &prefix = "/w/")
{
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(inotify_add_watch_list((prefix + std::to_string(i)).c_str(), i), 0) << i;
}

TEST(WatchList, EmptyBeforeAndAfterInitialize)
{
    for (bool initialized : {false, true}) {
        SCOPED_TRACE(initialized ? "after inotify_initialize" : "before inotify_initialize");
        if (initialized) {
            ASSERT_EQ(inotify_initialize(), 0);
            EXPECT_GT(inotify_fd, 0);
        }
        EXPECT_EQ(inotify_walk_list_with_filename("/a"), -1);
        EXPECT_EQ(inotify_walk_list_with_filename(""), -1);
        // 0 is what a zero-filled entry would hold and 1 is the first number the kernel gives out,
        // so a hit on either would mean that an unused place was read.
        for (int wd : {-1, 0, 1, 4999})
            EXPECT_EQ(find_inotify_filename_from_wd(wd), nullptr) << wd;
        EXPECT_EQ(inotify_replace_filename("/a", "/b"), -1);
        // What shows that removing an absent path changes nothing is the list printed next.
        inotify_del_watch_by_name("/a");
        EXPECT_EQ(printed_list(), "Inotify list : \n");
    }
}

TEST(WatchList, AddBeforeInitializeIsKeptUntilInitialize)
{
    ASSERT_EQ(inotify_add_watch_list("/early", 3), 0);
    EXPECT_EQ(inotify_walk_list_with_filename("/early"), 3);
    ASSERT_EQ(inotify_initialize(), 0);
    EXPECT_EQ(inotify_walk_list_with_filename("/early"), -1) << "initialisation empties the list";
}

TEST(WatchList, SearchesFindTheNewestEntry)
{
    ASSERT_EQ(inotify_initialize(), 0);
    // /p is held twice under different numbers and number 1 twice under different paths, so both
    // searches have to choose between two entries.
    ASSERT_EQ(inotify_add_watch_list("/p", 1), 0);
    ASSERT_EQ(inotify_add_watch_list("/p", 2), 0);
    ASSERT_EQ(inotify_add_watch_list("/q", 1), 0);
    ASSERT_EQ(inotify_add_watch_list("/p/", 7), 0);

    EXPECT_EQ(inotify_walk_list_with_filename("/p"), 2);
    EXPECT_EQ(inotify_walk_list_with_filename("/p/"), 7) << "paths are not normalised";
    // Number 1 was given to /p first and to /q later: the later one answers.
    EXPECT_STREQ(find_inotify_filename_from_wd(1), "/q");
    EXPECT_STREQ(inotify_walk_list_with_wd(2), "/p");
    EXPECT_EQ(find_inotify_filename_from_wd(3), nullptr);
    EXPECT_EQ(printed_list(), "Inotify list : \n"
                              "file : /p/, wd : 7\n"
                              "file : /q, wd : 1\n"
                              "file : /p, wd : 2\n"
                              "file : /p, wd : 1\n");

    // Takes out both entries of /p, numbers 1 and 2, but compares whole paths, so /p/ stays.
    inotify_del_watch_by_name("/p");
    EXPECT_EQ(inotify_walk_list_with_filename("/p"), -1);
    EXPECT_EQ(find_inotify_filename_from_wd(2), nullptr);
    EXPECT_EQ(printed_list(), "Inotify list : \n"
                              "file : /p/, wd : 7\n"
                              "file : /q, wd : 1\n");
}

TEST(WatchList, HoldsAtMost5000Entries)
{
    ASSERT_EQ(inotify_initialize(), 0);
    // 4998 entries and the two of /dup make exactly 5000, so one removal can later free two places
    // at once.
    fill_list(4998);
    ASSERT_EQ(inotify_add_watch_list("/dup", 1), 0);
    ASSERT_EQ(inotify_add_watch_list("/dup", 2), 0);

    EXPECT_EQ(inotify_add_watch_list("/full", 1), -1);
    EXPECT_EQ(get_inotify_error(), E2BIG);
    EXPECT_EQ(inotify_walk_list_with_filename("/full"), -1);

    // Removing a path held twice frees two places, no more.
    inotify_del_watch_by_name("/dup");
    EXPECT_EQ(inotify_add_watch_list("/again1", 1), 0);
    EXPECT_EQ(get_inotify_error(), 0) << "a successful add clears the error";
    EXPECT_EQ(inotify_add_watch_list("/again2", 2), 0);
    // 4998 + 2 is 5000 again: a third success would mean that the count of used places had gone
    // down too far.
    EXPECT_EQ(inotify_add_watch_list("/again3", 3), -1);
    EXPECT_EQ(get_inotify_error(), E2BIG);

    // A second initialisation empties the list and gives every place back.
    ASSERT_EQ(inotify_initialize(), 0);
    EXPECT_EQ(printed_list(), "Inotify list : \n");
    // Filling up to the cap would stop early if the count outlived the emptied list.
    fill_list(5000, "/v/");
    EXPECT_EQ(inotify_add_watch_list("/over", 1), -1);
}

TEST(WatchList, PathsAreCutTo127Characters)
{
    ASSERT_EQ(inotify_initialize(), 0);
    // 127 is the longest path kept whole and 128 the shortest one that is cut.
    for (std::size_t len : {1u, 126u, 127u, 128u, 200u, 4096u}) {
        SCOPED_TRACE("path of " + std::to_string(len) + " characters");
        // The letter depends on the length. Otherwise 128, 200 and 4096 characters would be cut to
        // the same 127, and a search could be answered by the entry of another round.
        std::string path = "/" + std::string(len - 1, static_cast<char>('a' + len % 26));
        std::string kept = path.substr(0, 127);
        int wd = static_cast<int>(len);
        ASSERT_EQ(inotify_add_watch_list(path.c_str(), wd), 0);

        EXPECT_EQ(inotify_walk_list_with_filename(kept.c_str()), wd);
        // The search does not cut what it is given: the 128-character path is compared whole with
        // the 127 stored characters and misses.
        EXPECT_EQ(inotify_walk_list_with_filename(path.c_str()), len <= 127 ? wd : -1);
        char *stored = find_inotify_filename_from_wd(wd);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), kept);
        // Runs from the end of the kept text through the last byte of the field; for the path "/"
        // that begins at byte 1.
        for (std::size_t i = kept.size(); i < FS_INOTIFY_PATH_MAX + 1; ++i)
            ASSERT_EQ(stored[i], '\0') << "byte " << i << " of the path field";
    }
}

TEST(WatchList, ReplaceRenamesTheNewestEntryOnly)
{
    ASSERT_EQ(inotify_initialize(), 0);
    ASSERT_EQ(inotify_add_watch_list("/old", 1), 0);
    ASSERT_EQ(inotify_add_watch_list("/old", 2), 0);
    // 150 characters, so that a rename has to cut at 127 just as an add does.
    std::string long_name(150, 'n');

    EXPECT_EQ(inotify_replace_filename("/none", "/new"), -1);
    EXPECT_EQ(inotify_replace_filename("/ol", "/new"), -1) << "no leading-part match";
    EXPECT_EQ(printed_list(), "Inotify list : \nfile : /old, wd : 2\nfile : /old, wd : 1\n");

    ASSERT_EQ(inotify_replace_filename("/old", long_name.c_str()), 0);
    EXPECT_EQ(std::string(find_inotify_filename_from_wd(2)), long_name.substr(0, 127));
    EXPECT_STREQ(find_inotify_filename_from_wd(1), "/old");

    // A shorter name leaves nothing of the longer one behind.
    ASSERT_EQ(inotify_replace_filename(long_name.substr(0, 127).c_str(), "/s"), 0);
    // Looked up by number, which a rename leaves alone.
    char *renamed = find_inotify_filename_from_wd(2);
    ASSERT_NE(renamed, nullptr);
    EXPECT_STREQ(renamed, "/s");
    // "/s" takes bytes 0 and 1. If just the new text and its terminator were copied, the n's of
    // the earlier name would show from byte 3 on.
    for (std::size_t i = 2; i < FS_INOTIFY_PATH_MAX + 1; ++i)
        ASSERT_EQ(renamed[i], '\0') << "byte " << i;
}

TEST(WatchList, NullPathsAreRefused)
{
    ASSERT_EQ(inotify_initialize(), 0);
    ASSERT_EQ(inotify_add_watch_list("/a", 1), 0);

    EXPECT_EQ(inotify_add_watch_list(nullptr, 2), -1);
    EXPECT_EQ(get_inotify_error(), EINVAL);
    inotify_del_watch_by_name(nullptr);
    EXPECT_EQ(inotify_walk_list_with_filename(nullptr), -1);
    EXPECT_EQ(inotify_replace_filename(nullptr, "/b"), -1);
    EXPECT_EQ(inotify_replace_filename("/a", nullptr), -1);
    EXPECT_EQ(printed_list(), "Inotify list : \nfile : /a, wd : 1\n");
}

TEST(WatchList, NoMemoryForAnEntry)
{
    if (!ts::test::fault::allocation_faults_available())
        GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
    ASSERT_EQ(inotify_initialize(), 0);
    ts::test::fault::fail_nth_allocation(1);
    EXPECT_EQ(inotify_add_watch_list("/a", 1), -1);
    ts::test::fault::reset_allocation_faults();
    EXPECT_EQ(get_inotify_error(), ENOMEM);
    EXPECT_EQ(printed_list(), "Inotify list : \n");
    // The failed add took no place of the 5000.
    fill_list(5000);
}

}  // namespace
