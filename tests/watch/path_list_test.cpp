// List files of paths: which lines go where, growth, bad input, failures.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "test_files.h"

namespace {

using Paths = std::vector<std::string>;

// Takes the arrays of a list apart (checking that each is terminated) and
// frees them.
struct Parsed {
    // Both flags are needed beside the vectors because take() turns a null array and an array
    // without paths into the same empty vector.
    bool watch_null;
    bool exclude_null;
    Paths watch;
    Paths exclude;
    int error;
};

// Walks to the null pointer that closes the array, copying each string before freeing it, then
// frees the array itself. A missing terminator would send the loop past the end. A null array
// gives an empty result, so the results of failed calls can be passed in too.
Paths take(char **array)
{
    Paths paths;
    if (array == nullptr)
        return paths;
    for (char **at = array; *at != nullptr; ++at) {
        paths.emplace_back(*at);
        std::free(*at);
    }
    std::free(array);
    return paths;
}

Parsed parse(const FileList &list)
{
    // A braced list is evaluated from left to right, so the null checks come before take() frees
    // the arrays. The pointers in the caller's FileList dangle afterwards, so a list may be parsed
    // once.
    return {list.watch_files == nullptr, list.exclude_files == nullptr, take(list.watch_files),
            take(list.exclude_files), list.error};
}

class PathList : public testing::Test {
protected:
    Parsed read_list(const std::string &content)
    {
        EXPECT_TRUE(ts::test::write_file(file, content));
        return parse(construct_path_list(file.c_str()));
    }

    ts::test::TempDir dir;
    std::string file = dir / "list";
};

TEST_F(PathList, LinesGoToTheirArray)
{
    struct Case {
        const char *name;
        std::string content;
        Paths watch;
        Paths exclude;
    };
    // The explicit length of 9 keeps the bytes after the embedded NUL; built from the literal
    // alone, the string would end at "ab". The expected result shows that "cd" is lost while the
    // next line still arrives.
    std::string with_nul("ab\0cd\n/e\n", 9);
    const Case cases[] = {
        {"the five lines", "/a\n\n@\n@/a/tmp\n/b\n", {"/a", "/b"}, {"/a/tmp"}},
        {"no line feed at the end", "/a\n/b", {"/a", "/b"}, {}},
        {"one line feed removed", "/a\n\n\n", {"/a"}, {}},
        {"carriage returns and blanks kept", "/a\r\n /b \n@ /c\r\n", {"/a\r", " /b "}, {" /c\r"}},
        {"only the first @ taken", "@@x\nx@\n", {"x@"}, {"@x"}},
        {"no comments", "# note\n;x\n", {"# note", ";x"}, {}},
        {"binary bytes", "\x01\xff/p\n\t\n", {"\x01\xff/p", "\t"}, {}},
        {"a NUL ends the text", with_nul, {"ab", "/e"}, {}},
        {"empty file", "", {}, {}},
        {"only skipped lines", "\n@\n\n@\n", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed got = read_list(c.content);
        EXPECT_FALSE(got.watch_null);
        EXPECT_FALSE(got.exclude_null);
        EXPECT_EQ(got.watch, c.watch);
        EXPECT_EQ(got.exclude, c.exclude);
        EXPECT_EQ(got.error, 0);
    }
}

TEST_F(PathList, LongLinesArriveInPieces)
{
    // A piece holds at most 4095 characters, so a line of 5000 splits into 4095 + 905.
    std::string a4095(4095, 'a');
    std::string b905(905, 'b');
    struct Case {
        const char *name;
        std::string content;
        Paths watch;
        Paths exclude;
    };
    // The @ counts as one of the 4095 characters, which leaves 4094 for the excluded path. The
    // rest of that line no longer begins with @, so its 905 characters land in the watch array.
    const Case cases[] = {
        {"4095 characters", a4095 + "\n/n\n", {a4095, "/n"}, {}},
        {"5000 characters", a4095 + b905 + "\n", {a4095, b905}, {}},
        {"5000 characters after @", "@" + a4095.substr(1) + b905 + "\n", {b905}, {a4095.substr(1)}},
        {"5000 characters, no line feed", a4095 + b905, {a4095, b905}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed got = read_list(c.content);
        EXPECT_EQ(got.watch, c.watch);
        EXPECT_EQ(got.exclude, c.exclude);
        EXPECT_EQ(got.error, 0);
    }
}

TEST_F(PathList, ArraysGrowBy1024)
{
    for (int count : {1023, 1024, 2000, 3100}) {
        SCOPED_TRACE(std::to_string(count) + " paths of each kind");
        std::string content;
        Paths watch, exclude;
        for (int i = 0; i < count; ++i) {
            watch.push_back("/w/" + std::to_string(i));
            exclude.push_back("/x/" + std::to_string(i));
            content += watch.back() + "\n@" + exclude.back() + "\n";
        }
        ASSERT_TRUE(ts::test::write_file(file, content));
        FileList list = construct_path_list(file.c_str());
        ASSERT_NE(list.watch_files, nullptr);
        // Room for every path and the closing null, in steps of 1024.
        std::size_t slots = (static_cast<std::size_t>(count) / 1024 + 1) * 1024;
        EXPECT_GE(malloc_usable_size(list.watch_files), slots * sizeof(char *));
        EXPECT_LT(malloc_usable_size(list.watch_files), (slots + 1024) * sizeof(char *));
        Parsed got = parse(list);
        EXPECT_EQ(got.watch, watch);
        EXPECT_EQ(got.exclude, exclude);
        EXPECT_EQ(got.error, 0);
    }
}

TEST_F(PathList, FileThatCannotBeOpened)
{
    struct Case {
        const char *name;
        const char *path;
        int error;
    };
    std::string missing = dir / "missing";
    // With the slash this makes 4096 characters, which leaves no room for the terminating null
    // within Linux's PATH_MAX of 4096.
    std::string too_long = "/" + std::string(4095, 'l');
    const Case cases[] = {
        {"missing", missing.c_str(), ENOENT},
        {"4096 characters", too_long.c_str(), ENAMETOOLONG},
        {"null", nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed got = parse(construct_path_list(c.path));
        EXPECT_TRUE(got.watch_null);
        EXPECT_TRUE(got.exclude_null);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST_F(PathList, ReadErrorIsReported)
{
    // A directory can be opened for reading, and it is the read that fails with EISDIR. The arrays
    // exist by then, so the caller gets an empty one and not null as after a failed open.
    Parsed got = parse(construct_path_list(dir.path().c_str()));
    EXPECT_FALSE(got.watch_null);
    EXPECT_TRUE(got.watch.empty());
    EXPECT_EQ(got.error, EISDIR);
}

TEST_F(PathList, NoMemoryForEitherArrayReturnsNeither)
{
    if (!ts::test::fault::allocation_faults_available())
        GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
    ASSERT_TRUE(ts::test::write_file(file, "/a\n@/b\n"));
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth == 1 ? "first array" : "second array");
        ts::test::fault::fail_nth_allocation(nth);
        FileList list = construct_path_list(file.c_str());
        ts::test::fault::reset_allocation_faults();
        EXPECT_EQ(list.watch_files, nullptr);
        EXPECT_EQ(list.exclude_files, nullptr);
        EXPECT_EQ(list.error, ENOMEM);
        EXPECT_EQ(ts::test::fault::allocation_balance(), 0) << "nothing is left allocated";
    }
}

TEST_F(PathList, ArrayThatCannotGrowKeepsWhatItHolds)
{
    if (!ts::test::fault::allocation_faults_available())
        GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
    std::string content = "@/x/first\n";
    Paths kept;
    for (int i = 0; i < 1500; ++i) {
        content += "/w/" + std::to_string(i) + "\n";
        if (i < 1023)
            kept.push_back("/w/" + std::to_string(i));
    }
    content += "@/x/last\n";
    ASSERT_TRUE(ts::test::write_file(file, content));
    ts::test::fault::fail_nth_reallocation(1);
    Parsed got = parse(construct_path_list(file.c_str()));
    ts::test::fault::reset_allocation_faults();
    EXPECT_EQ(got.watch, kept);
    EXPECT_EQ(got.exclude, (Paths{"/x/first", "/x/last"}));
    EXPECT_EQ(got.error, ENOMEM);
}

}  // namespace
