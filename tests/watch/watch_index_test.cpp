// Searches by descriptor against a walk of the list as it stands. After each
// step of each case, every descriptor in play is looked up, and the answer
// must be the very entry that a walk from the sentinel meets first: through
// the library's own calls, entries linked by hand, descriptors used again
// and a second initialisation, each with and without memory for the index.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fault_injection.h"

namespace {

// Steps back from the embedded link to the start of its entry. The sentinel is a bare link without
// an entry around it, so the walks stop before passing it here.
fs_inotify_t *entry_of(list_head *node)
{
    return reinterpret_cast<fs_inotify_t *>(reinterpret_cast<char *>(node) -
                                            offsetof(fs_inotify_t, list));
}

// The newest entry with wd, found the slow way.
fs_inotify_t *walked(int wd)
{
    // Additions go in front, so the first match on the way from the sentinel is the newest.
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        if (entry_of(node)->wd == wd)
            return entry_of(node);
    }
    return nullptr;
}

// Finds the newest entry with the path. A miss is recorded as a failure and gives null, which the
// steps do not check before using the result, so they must name paths that are linked at that
// moment.
fs_inotify_t *listed(const char *path)
{
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        if (std::strcmp(entry_of(node)->path, path) == 0)
            return entry_of(node);
    }
    ADD_FAILURE() << path << " is not listed";
    return nullptr;
}

// An entry as a caller makes one to link by hand.
fs_inotify_t *own(const char *path, int wd)
{
    // Taken from the C heap because unlink_and_free() hands entries to std::free(). The links stay
    // null until link_after() sets them.
    auto *entry = static_cast<fs_inotify_t *>(std::calloc(1, sizeof(fs_inotify_t)));
    entry->wd = wd;
    std::strncpy(entry->path, path, FS_INOTIFY_PATH_MAX);
    return entry;
}

// The old neighbour's back link has to be set while at->next still leads to it, so at->next
// changes last. In an empty list the sentinel is its own neighbour, and the same four assignments
// work.
void link_after(list_head *at, fs_inotify_t *entry)
{
    entry->list.next = at->next;
    entry->list.prev = at;
    // The analyzer loses the links: an unlink before has moved at->next on
    // past the entry it freed.
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    at->next->prev = &entry->list;
    at->next = &entry->list;
}

void link_front(fs_inotify_t *entry)
{
    link_after(&inotify_head, entry);
}

void link_back(fs_inotify_t *entry)
{
    // The list is circular, so the link before the sentinel is the oldest entry, and inserting
    // after it makes the new one the last that a walk meets.
    link_after(inotify_head.prev, entry);
}

// Only the neighbours change. The entry keeps its stale links, which link_after() overwrites if it
// is linked again.
void unlink(fs_inotify_t *entry)
{
    entry->list.prev->next = entry->list.next;
    entry->list.next->prev = entry->list.prev;
}

void unlink_and_free(fs_inotify_t *entry)
{
    unlink(entry);
    std::free(entry);
}

// What a caller does after changing the inside of the list by hand: a
// removal that matches nothing, for its walk over the whole list.
void reread()
{
    inotify_del_watch_by_name("");
}

void add(const char *path, int wd)
{
    // A fatal failure leaves just this helper; the test body asks HasFatalFailure() after each
    // step to end the case.
    ASSERT_EQ(inotify_add_watch_list(path, wd), 0) << path;
}

// Pins the case down beside the walk, so that a fixture that linked the
// wrong way cannot pass unnoticed.
void expect_path(int wd, const char *path)
{
    const char *found = find_inotify_filename_from_wd(wd);
    if (path == nullptr)
        EXPECT_EQ(found, nullptr) << "wd " << wd;
    else
        EXPECT_STREQ(found, path) << "wd " << wd;
}

// The default range covers the descriptors 1 to 9 that the cases use, and also 0 and -1, which
// must find nothing.
void expect_walks_answers(const std::string &after, int lowest = -1, int highest = 9)
{
    for (int wd = lowest; wd <= highest; ++wd) {
        fs_inotify_t *newest = walked(wd);
        const char *expected = newest != nullptr ? newest->path : nullptr;
        const char *shown = expected != nullptr ? expected : "nothing";
        // Pointers are compared here, not text. Two entries may carry the same path, and a lookup
        // that returned the older one would pass a string comparison.
        EXPECT_EQ(find_inotify_filename_from_wd(wd), expected)
            << "after " << after << ", wd " << wd << " should find " << shown;
        EXPECT_EQ(inotify_walk_list_with_wd(wd), expected)
            << "after " << after << ", wd " << wd << " should find " << shown;
    }
}

struct Step {
    std::string what;
    std::function<void()> run;
};

// The steps of a case share one list, so each starts from what the steps before it left behind,
// and their order matters.
struct Case {
    std::string name;
    std::vector<Step> steps;
};

const std::vector<Case> &cases()
{
    // Built on the first call, which comes from the suite's instantiation during static
    // initialisation. The lambdas are merely stored then and run later inside the test.
    static const std::vector<Case> all = {
        {"LibraryCalls",
         {{"adds with repeated paths and descriptors",
           [] {
               // From the front the list now reads /d 3, /c 2, /a 1, /b 2, /a 1, so descriptor 2
               // belongs to /c and not to the older /b.
               add("/a", 1);
               add("/b", 2);
               add("/a", 1);
               add("/c", 2);
               add("/d", 3);
               expect_path(2, "/c");
           }},
          {"a rename of the newest entry with a descriptor",
           [] {
               ASSERT_EQ(inotify_replace_filename("/c", "/e"), 0);
               expect_path(2, "/e");
           }},
          {"a removal of that entry",
           [] {
               // With the renamed entry gone, the next older one with descriptor 2 has to come up
               // again.
               inotify_del_watch_by_name("/e");
               expect_path(2, "/b");
           }},
          {"a removal of a path listed twice",
           [] {
               // Both entries go in one call, so no older /a is left to answer for descriptor 1.
               inotify_del_watch_by_name("/a");
               expect_path(1, nullptr);
           }},
          {"the descriptor given to a new path",
           [] {
               add("/f", 1);
               expect_path(1, "/f");
           }}}},
        {"OwnEntriesAtTheEnds",
         {{"library entries",
           [] {
               add("/a", 1);
               add("/b", 2);
           }},
          {"an entry of the caller's in front",
           [] {
               // No library call announces this entry; the search itself has to notice the new
               // front.
               link_front(own("/h", 1));
               expect_path(1, "/h");
           }},
          {"a library entry with another descriptor in front of that",
           [] {
               add("/d", 9);
               expect_path(1, "/h");
           }},
          {"a library entry with the same descriptor in front",
           [] {
               add("/c", 1);
               expect_path(1, "/c");
           }},
          {"entries of the caller's at the back",
           [] {
               // /t shares descriptor 2 with /b but is older, so the answer does not change. /u is
               // the sole entry with 7 and has to be found although it sits at the very end.
               link_back(own("/t", 2));
               link_back(own("/u", 7));
               expect_path(2, "/b");
               expect_path(7, "/u");
           }},
          {"the newer library entry removed",
           [] {
               inotify_del_watch_by_name("/c");
               expect_path(1, "/h");
           }},
          {"an entry of the caller's in front, and at once a library entry in front of it",
           [] {
               // There is no search between the two additions, so /q is already hidden behind /r
               // when the next lookup comes.
               link_front(own("/q", 2));
               add("/r", 8);
               expect_path(2, "/q");
           }},
          {"the caller's entries unlinked and freed",
           [] {
               // Four entries leave from the front, the middle and the back without a library call
               // in between. Descriptors 1 and 2 fall back to library entries, and 7 has none
               // left.
               unlink_and_free(listed("/h"));
               unlink_and_free(listed("/t"));
               unlink_and_free(listed("/u"));
               unlink_and_free(listed("/q"));
               expect_path(1, "/a");
               expect_path(2, "/b");
               expect_path(7, nullptr);
           }}}},
        {"FrontPutBackByHand",
         {{"library entries and one of the caller's in front",
           [] {
               add("/a", 1);
               add("/b", 2);
               link_front(own("/h", 5));
               expect_path(5, "/h");
           }},
          // Between two searches the front leaves and comes back, with a
          // new entry behind it.
          {"another in front of it, then the first moved in front again",
           [] {
               // Leaves /h 5, /g 1, /b 2, /a 1. The front is the same entry as at the last search,
               // so comparing the front alone would miss /g and still answer /a for descriptor 1.
               link_front(own("/g", 1));
               fs_inotify_t *h = listed("/h");
               unlink(h);
               link_front(h);
               expect_path(1, "/g");
           }},
          {"a library entry in front of both",
           [] {
               add("/c", 1);
               expect_path(1, "/c");
           }},
          {"both unlinked and freed",
           [] {
               unlink_and_free(listed("/g"));
               unlink_and_free(listed("/h"));
               inotify_del_watch_by_name("/c");
               expect_path(1, "/a");
           }}}},
        {"InsideTheListThenAFullWalk",
         {{"library entries",
           [] {
               add("/a", 1);
               add("/b", 2);
               add("/c", 3);
           }},
          {"an entry of the caller's linked behind the newest",
           [] {
               // The front stays /c while the answer for descriptor 1 moves from /a to /m. A
               // change inside the list, unlike one at its ends, is followed by reread() before
               // the next search.
               link_after(&listed("/c")->list, own("/m", 1));
               reread();
               expect_path(1, "/m");
           }},
          {"a library entry unlinked by hand, then freed",
           [] {
               fs_inotify_t *b = listed("/b");
               // Unlinked, reread and then freed, in this order: the library walks the list
               // without /b while the memory of /b is still valid.
               unlink(b);
               reread();
               std::free(b);
               expect_path(2, nullptr);
           }},
          {"a library entry renumbered by hand",
           [] {
               // The entry keeps its place and path while its number goes from 3 to 2, so 2 gains
               // an answer and 3 loses its only one.
               listed("/c")->wd = 2;
               reread();
               expect_path(2, "/c");
               expect_path(3, nullptr);
           }},
          {"an older library entry moved by hand in front of a newer one",
           [] {
               add("/n", 1);
               expect_path(1, "/n");
               // Turns /n, /c, /m, /a into /a, /n, /c, /m. Age by order of adding and place in the
               // list now disagree, and the place decides.
               fs_inotify_t *a = listed("/a");
               unlink(a);
               link_front(a);
               reread();
               expect_path(1, "/a");
           }},
          {"the caller's entry unlinked from inside and freed",
           [] {
               // No reread() is needed here, because the removal of /a walks the whole list
               // itself. Descriptor 1 then falls to /n.
               unlink_and_free(listed("/m"));
               inotify_del_watch_by_name("/a");
               expect_path(1, "/n");
           }}}},
        {"DescriptorUsedAgain",
         {{"a descriptor removed and given to a new path",
           [] {
               // The kernel's numbers can come back for another path, so nothing remembered for
               // the removed /a may answer for /b.
               add("/a", 5);
               inotify_del_watch_by_name("/a");
               add("/b", 5);
               expect_path(5, "/b");
           }},
          {"an entry of the caller's with it in front, then freed",
           [] {
               link_front(own("/h", 5));
               expect_path(5, "/h");
               // The search just before has seen /h at the front, so the next one must not hold on
               // to the freed entry and has to return to /b.
               unlink_and_free(listed("/h"));
               expect_path(5, "/b");
           }},
          // The allocator hands the freed block out again, at the front
          // where the index last saw the first.
          {"the caller's front freed and its memory linked again under another descriptor",
           [] {
               link_front(own("/h1", 5));
               expect_path(5, "/h1");
               unlink_and_free(listed("/h1"));
               link_front(own("/h2", 6));
               expect_path(6, "/h2");
           }},
          {"library entries with both descriptors again",
           [] {
               // The list reads /d 6, /c 5, /h2 6, /b 5. Removing the oldest entry must not
               // disturb the newer /c, which has the same descriptor.
               add("/c", 5);
               add("/d", 6);
               expect_path(6, "/d");
               inotify_del_watch_by_name("/b");
               expect_path(5, "/c");
           }},
          {"a library entry freed and its memory taken by the next",
           [] {
               // If /y receives the block that /x had, anything still kept for descriptor 7 would
               // lead to an entry that now has 8.
               add("/x", 7);
               inotify_del_watch_by_name("/x");
               add("/y", 8);
               expect_path(7, nullptr);
               expect_path(8, "/y");
           }}}},
        {"SecondInitialize",
         {{"library entries and one of the caller's",
           [] {
               add("/a", 1);
               add("/b", 2);
               link_front(own("/h", 3));
           }},
          {"a second inotify_initialize",
           [] {
               // Starting again drops the library's entries and the one linked by hand alike, so
               // neither descriptor finds anything.
               ASSERT_EQ(inotify_initialize(), 0);
               expect_path(1, nullptr);
               expect_path(3, nullptr);
           }},
          {"entries after it",
           [] {
               add("/c", 1);
               // Placed at the back, /k is the older of the two entries with descriptor 1,
               // although it was linked after /c.
               link_back(own("/k", 1));
               add("/d", 3);
               expect_path(1, "/c");
           }}}},
    };
    return all;
}

// The case, and whether the index gets its memory.
using Param = std::tuple<Case, bool>;

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case. It
// prints the name in place of the object's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class WatchIndex : public ::testing::TestWithParam<Param> {};

TEST_P(WatchIndex, AnswersAsTheWalk)
{
    const auto &[c, index_memory] = GetParam();
    if (!index_memory) {
        if (!ts::test::fault::allocation_faults_available())
            GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
        ts::test::fault::fail_nth_allocation(1);
    }
    ASSERT_EQ(inotify_initialize(), 0);
    if (!index_memory) {
        ASSERT_TRUE(ts::test::fault::armed_allocation_failed()) << "no allocation was refused";
        ts::test::fault::reset_allocation_faults();
    }
    expect_walks_answers("inotify_initialize");
    for (const Step &step : c.steps) {
        SCOPED_TRACE(step.what);
        step.run();
        if (HasFatalFailure())
            return;
        expect_walks_answers(step.what);
    }
}

// Six cases, each with and without index memory, make 12 tests.
INSTANTIATE_TEST_SUITE_P(Cases, WatchIndex,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param> &param) {
                             // Test names must be unique and limited to letters, digits and
                             // underscores, so the suffix tells the two runs of a case apart.
                             return std::get<0>(param.param).name +
                                    (std::get<1>(param.param) ? "" : "_NoIndexMemory");
                         });

TEST(WatchIndexFallback, MoreLibraryEntriesThanTheIndexHolds)
{
    ASSERT_EQ(inotify_initialize(), 0);
    // Removing by path gives back a place of the 5000 for every entry, also
    // for one linked by hand that never took a place: afterwards the
    // library lets in more entries than its index has room for.
    for (int i = 0; i < 10; ++i)
        link_front(own("/own", 100 + i));
    // The ten entries share one path, so this single call removes them all and gives back ten
    // places.
    inotify_del_watch_by_name("/own");
    int added = 0;
    // The bound ends the loop even if the library never refuses. Path and descriptor share the
    // number, from /w/0 with 0 to /w/5009 with 5009.
    while (added < FS_INOTIFY_LIST_MAX + 10 &&
           inotify_add_watch_list(("/w/" + std::to_string(added)).c_str(), added) == 0)
        ++added;
    ASSERT_EQ(added, FS_INOTIFY_LIST_MAX + 10);
    // The range runs one past the last descriptor: 5010 was never added and must find nothing.
    expect_walks_answers("more adds than the index holds", -1, added);

    // Takes away the oldest and the newest entry. Descriptor 0 is then given to /again at the
    // front, while 5009 stays without an answer.
    inotify_del_watch_by_name("/w/0");
    inotify_del_watch_by_name("/w/5009");
    add("/again", 0);
    expect_walks_answers("removals and an add", -1, added);
    expect_path(0, "/again");

    // The next initialisation empties the list and gives the index back.
    ASSERT_EQ(inotify_initialize(), 0);
    // Two entries with one descriptor show that the newer still wins after the list has outgrown
    // the index and been emptied.
    add("/x", 1);
    add("/y", 1);
    expect_walks_answers("a second inotify_initialize");
    expect_path(1, "/y");
}

}  // namespace
