// Resolution of a typed path inside one storage.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_files.h"

namespace {

// A storage mounted at <scratch>/usb0 with:
//   a/        the current directory of most cases
//   a/c/d/    a/f (a file)   c/d/   link -> a
class AbsolutePath : public testing::Test {
protected:
    void SetUp() override
    {
        mntp_ = scratch_ / "usb0";
        for (const char *dir : {"", "/a", "/a/c", "/a/c/d", "/c", "/c/d"})
            ASSERT_EQ(::mkdir((mntp_ + dir).c_str(), 0755), 0) << dir;
        ASSERT_TRUE(ts::test::write_file(mntp_ + "/a/f", "file"));
        ASSERT_EQ(::symlink((mntp_ + "/a").c_str(), (mntp_ + "/link").c_str()), 0);
    }

    struct Result {
        int code;
        std::string curdir;
    };

    // Runs one resolution from curdir (relative to the mount directory) in
    // a buffer of ample size; len < 0 picks get_absolute_path.
    Result resolve(const std::string &curdir, const std::string &cmddir, int len = -1) const
    {
        char cur[512] = {};
        std::strcpy(cur, curdir.c_str());
        char cmd[256] = {};
        std::strcpy(cmd, cmddir.c_str());
        const int code = len < 0 ? get_absolute_path(cur, cmd, mntp_.c_str())
                                 : get_absolute_path_with_len(cur, cmd, mntp_.c_str(), len);
        return {code, cur};
    }

    ts::test::TempDir scratch_;
    std::string mntp_;
};

TEST_F(AbsolutePath, ComponentsFromTheCurrentDirectory)
{
    struct Case {
        const char *cmddir;
        const char *result;  // below the mount directory
        int code;
        int code_with_len;
    };
    const Case cases[] = {
        {"../b", "/b", 0, 0},    // the last component need not exist
        {"../../..", "", 0, 0},  // the mount directory cannot be left
        {"../c/d", "/c/d", 0, 0},
        {".", "/a", 0, 0},
        {"", "/a", 0, 0},
        {"./c//d", "/a/c/d", 0, 0},  // an empty component appends nothing
        {"x", "/a/x", 0, 0},         // a missing last component
        {"x/y", "/a/x", -32, -1},    // a missing middle component
        {"f", "/a/f", 0, 0},         // a file as the last component
        {"f/", "/a/f", -32, -1},     // a trailing "/" makes it a middle one
        {"f/g", "/a/f", -32, -1},
        {"c/", "/a/c", 0, 0},
        {"c/../f", "/a/f", 0, 0},        // ".." is not looked up
        {"../link/c", "/link/c", 0, 0},  // links are followed
        {"..//..", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmddir);
        const Result plain = resolve(mntp_ + "/a", c.cmddir);
        EXPECT_EQ(plain.code, c.code);
        EXPECT_EQ(plain.curdir, mntp_ + c.result);
        const Result bounded = resolve(mntp_ + "/a", c.cmddir, 512);
        EXPECT_EQ(bounded.code, c.code_with_len);
        EXPECT_EQ(bounded.curdir, mntp_ + c.result);
    }
}

TEST_F(AbsolutePath, LeadingSlashStartsFromTheMountDirectoryOnlyWithoutLength)
{
    Result plain = resolve(mntp_ + "/a", "/c/d");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.curdir, mntp_ + "/c/d");
    Result bounded = resolve(mntp_ + "/a", "/c/d", 512);
    EXPECT_EQ(bounded.code, 0);
    EXPECT_EQ(bounded.curdir, mntp_ + "/a/c/d");

    plain = resolve(mntp_ + "/a", "/");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.curdir, mntp_);
}

TEST_F(AbsolutePath, NothingIsMerged)
{
    // The root as storage: the separator is appended to the "/" it ends in.
    char cur[64] = "/";
    char cmd[64] = "ts-no-such-entry";
    EXPECT_EQ(get_absolute_path(cur, cmd, "/"), 0);
    EXPECT_STREQ(cur, "//ts-no-such-entry");

    // ".." on a curdir without any "/" leaves it.
    char rel[64] = "relative";
    char up[8] = "..";
    EXPECT_EQ(get_absolute_path(rel, up, "/x"), 0);
    EXPECT_STREQ(rel, "relative");
}

TEST_F(AbsolutePath, CmddirIsSplitInPlace)
{
    char cur[512];
    std::strcpy(cur, (mntp_ + "/a").c_str());
    char cmd[] = "c/d/e";
    EXPECT_EQ(get_absolute_path(cur, cmd, mntp_.c_str()), 0);
    EXPECT_EQ(std::memcmp(cmd, "c\0d\0e", sizeof cmd), 0);
}

TEST_F(AbsolutePath, LengthBoundNeverWrittenPast)
{
    const std::string start = mntp_ + "/a";
    const std::string finished = start + "/c/d";
    struct Case {
        int len;
        int code;
        std::string curdir;
    };
    const Case cases[] = {
        {static_cast<int>(finished.size()), -1, start + "/c"},  // the NUL does not fit
        {static_cast<int>(finished.size()) + 1, 0, finished},
        {static_cast<int>(start.size()) + 2, -1, start},
        {0, -1, start},
        {-5, -1, start},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        char cur[512];
        std::memset(cur, '#', sizeof cur);
        std::strcpy(cur, start.c_str());
        char cmd[] = "c/d";
        EXPECT_EQ(get_absolute_path_with_len(cur, cmd, mntp_.c_str(), c.len), c.code);
        EXPECT_EQ(std::string(cur), c.curdir);
        for (std::size_t i = c.curdir.size() + 1; i < sizeof cur; ++i)
            ASSERT_EQ(cur[i], '#') << "byte " << i << " written";
    }
    // Components that append nothing need no room.
    char cur[8] = "/x";
    char cmd[] = "./.";
    EXPECT_EQ(get_absolute_path_with_len(cur, cmd, "/", 3), 0);
    EXPECT_STREQ(cur, "/x");
}

TEST(AbsolutePathArguments, MissingArgumentsAreRefused)
{
    char cur[16] = "/a";
    char cmd[16] = "b";
    EXPECT_EQ(get_absolute_path(nullptr, cmd, "/"), -32);
    EXPECT_EQ(get_absolute_path(cur, nullptr, "/"), -32);
    EXPECT_EQ(get_absolute_path(cur, cmd, nullptr), -32);
    EXPECT_EQ(get_absolute_path_with_len(nullptr, cmd, "/", 16), -1);
    EXPECT_EQ(get_absolute_path_with_len(cur, nullptr, "/", 16), -1);
    EXPECT_EQ(get_absolute_path_with_len(cur, cmd, nullptr, 16), -1);
    EXPECT_STREQ(cur, "/a");
    EXPECT_STREQ(cmd, "b");
}

}  // namespace
