// The fixed working directory: set only to directories, read back cut or
// refused, and never torn by a concurrent change.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "test_files.h"

namespace {

// The text is copied into a string before the next call can overwrite the buffer, and nullptr
// becomes "(none)", so a refused read shows up as a mismatch.
std::string fixed_path()
{
    // As large as glb_path, so the longest stored path fits with its NUL. Being static, it is
    // shared between calls: the reader threads of the last test use buffers of their own instead.
    static char buf[sizeof glb_path];
    const char *path = getpath_fixed(buf, sizeof buf);
    return path != nullptr ? path : "(none)";
}

TEST(FixedCwd, EmptyBeforeAnyChange)
{
    // The fixed directory is state of the whole process, so this test holds only if no chdir_fixed
    // has succeeded before it in the same process.
    char buf[8];
    // Filled with a mark first, so that the zeros found afterwards must have been written by the
    // call.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(getcwd_fixed(buf, sizeof buf), buf);
    for (char ch : buf)
        EXPECT_EQ(ch, '\0') << "zero-filled to the size";
    // One byte is room enough for an empty path, which needs just its NUL.
    EXPECT_EQ(getpath_fixed(buf, 1), buf);
    EXPECT_STREQ(buf, "");
}

TEST(FixedCwd, OnlyDirectoriesAreTaken)
{
    ts::test::TempDir scratch;
    const std::string dir = scratch / "dir";
    const std::string file = scratch / "file";
    const std::string link = scratch / "link";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(file, "x"));
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);

    // A known good value comes first; each refusal below is checked against it.
    ASSERT_EQ(chdir_fixed(dir.c_str()), 0);
    EXPECT_EQ(fixed_path(), dir);

    struct Case {
        const char *what;
        std::string path;
        int error;
    };
    for (const Case &c : {Case{"a regular file", file, ENOTDIR},
                          Case{"a missing path", scratch / "missing", ENOENT},
                          Case{"a path through a file", file + "/x", ENOTDIR}}) {
        // Cleared so that an error left by the case before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(chdir_fixed(c.path.c_str()), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(fixed_path(), dir) << c.what << " leaves the fixed directory";
    }
    errno = 0;
    EXPECT_EQ(chdir_fixed(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Links are followed for the test but stored as given, and so are
    // relative paths.
    ASSERT_EQ(chdir_fixed(link.c_str()), 0);
    // The link leads to dir, so getting dir back here would mean that the path had been resolved
    // before it was stored.
    EXPECT_EQ(fixed_path(), link);
    ASSERT_EQ(chdir_fixed("."), 0);
    EXPECT_EQ(fixed_path(), ".");
}

TEST(FixedCwd, ReadBackCutOrRefused)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.lay_dir("/data/var/run/vsd/3"));
        ASSERT_EQ(chdir_fixed("/data/var/run/vsd/3"), 0);
        // The path has 19 characters, so 24 bytes leave room for its NUL and four more bytes,
        // enough to see whether the rest is zero-filled.
        char buf[24];
        std::memset(buf, '#', sizeof buf);
        // Unlike getpath_fixed, getcwd_fixed cuts a path that does not fit: size 5 gives four
        // characters and the NUL.
        EXPECT_EQ(getcwd_fixed(buf, 5), buf);
        EXPECT_STREQ(buf, "/dat");
        EXPECT_EQ(buf[5], '#') << "nothing past size";

        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(getpath_fixed(buf, 5), nullptr);
        EXPECT_EQ(getpath_fixed(buf, 19), nullptr) << "19 characters need 20 bytes";
        EXPECT_EQ(buf[0], '#') << "a refused path writes nothing";
        EXPECT_EQ(getpath_fixed(buf, 20), buf);
        EXPECT_STREQ(buf, "/data/var/run/vsd/3");

        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(getcwd_fixed(buf, sizeof buf), buf);
        for (std::size_t i = std::strlen("/data/var/run/vsd/3"); i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '\0') << "byte " << i;

        EXPECT_EQ(getcwd_fixed(buf, 0), nullptr);
        EXPECT_EQ(getcwd_fixed(nullptr, 8), nullptr);
        EXPECT_EQ(getpath_fixed(nullptr, 8), nullptr);
        EXPECT_EQ(getpath_fixed(buf, 0), nullptr);
    });
}

TEST(FixedCwd, LongestPathKeepsTheLastByteZero)
{
    // "./" repeated, then ".": 4095 characters that name the current
    // directory.
    std::string longest;
    // With a glb_path of 4096 bytes the loop ends at 4094 characters, and the last dot makes 4095,
    // which leaves one byte for the NUL.
    while (longest.size() < sizeof glb_path - 2)
        longest += "./";
    longest += ".";
    ASSERT_EQ(longest.size(), sizeof glb_path - 1);
    ASSERT_EQ(chdir_fixed(longest.c_str()), 0);
    EXPECT_EQ(fixed_path(), longest);
    EXPECT_EQ(glb_path[sizeof glb_path - 1], '\0');

    errno = 0;
    EXPECT_EQ(chdir_fixed((longest + "/.").c_str()), -1) << "too long to look up";
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fixed_path(), longest);
}

TEST(FixedCwd, ConcurrentChangesAreSeenWhole)
{
    ts::test::TempDir scratch;
    const std::string a = scratch / "a";
    // Much longer than a, so a read that mixed the two paths would equal neither.
    const std::string b = scratch / std::string(200, 'b');
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    // Set before the threads start, so that a reader cannot meet the path left by an earlier test
    // and count it as torn.
    ASSERT_EQ(chdir_fixed(a.c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (const std::string *path : {&a, &b})
        threads.emplace_back([&stop, path] {
            while (!stop.load())
                chdir_fixed(path->c_str());
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            char buf[512];
            for (int i = 0; i < 20000; ++i) {
                const char *seen =
                    r == 0 ? getpath_fixed(buf, sizeof buf) : getcwd_fixed(buf, sizeof buf);
                if (seen == nullptr || (a != seen && b != seen))
                    ++torn;
            }
        });
    // The readers end by themselves after 20000 rounds, but the writers loop until stop is set.
    // Joining a writer before that would hang.
    threads[2].join();
    threads[3].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
