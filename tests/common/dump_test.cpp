// TLV records, the shared dump-file list and its lock file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "runtime_root.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::read_file;
using ts::test::common::error_text;
using ts::test::common::pid_record;
using ts::test::common::RuntimeRoot;

// Checks the record builder on its own, then the dump-file list and its lock through a fixture
// that ties both paths to a runtime root made for each test. Failures are checked twice, by return
// value and by the messages the library recorded. The lock tests need a second process, since a
// process does not conflict with its own record lock. The helper here measures that a refused lock
// returns without waiting.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- tech_ds_make_tlv -------------------------------------------------------

TEST(Tlv, RecordLayoutOfThePublicType)
{
    EXPECT_EQ(offsetof(tech_msg_t, type), 0u);
    EXPECT_EQ(offsetof(tech_msg_t, len), 2u);
    EXPECT_EQ(offsetof(tech_msg_t, data), 4u);
    EXPECT_EQ(sizeof(tech_msg_t), 512u);
}

TEST(Tlv, SizesAndBounds)
{
    // Larger than the biggest valid buf_len of 512, so 88 bytes remain behind it to show a write
    // past the end.
    constexpr std::size_t k_buffer = 600;
    // A record takes 4 header bytes plus len: 508 fills 512 exactly, 509 does not fit. In 32 bits,
    // UINT32_MAX + 4 would wrap to 3 and UINT32_MAX - 3 + 4 to 0, and both would then seem to fit.
    struct {
        std::size_t buf_len;
        uint32_t len;
        int result;
    } const cases[] = {
        {512, 508, 512},
        {512, 509, -1},
        {100, 97, -1},
        {100, 96, 100},
        {512, 0, 4},
        {512, 10, 14},
        {4, 0, 4},
        {3, 0, -1},
        // Sums that would wrap must not pass.
        {SIZE_MAX, UINT32_MAX, -1},
        {SIZE_MAX, UINT32_MAX - 3, -1},
    };
    std::vector<unsigned char> value(600);
    // Neighbouring bytes differ and the pattern repeats only after 256, so a copy from a shifted
    // offset does not compare equal.
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<unsigned char>(i * 13 + 1);

    for (const auto &c : cases) {
        SCOPED_TRACE("buf_len " + std::to_string(c.buf_len) + ", len " + std::to_string(c.len));
        RuntimeRoot root;
        unsigned char buf[k_buffer];
        // A marker other than 0, so that bytes the call zeroed can be told from bytes it never
        // touched.
        std::memset(buf, 0xee, sizeof buf);
        const uint16_t type = 0x1234;
        EXPECT_EQ(tech_ds_make_tlv(buf, c.buf_len, type, c.len, value.data()), c.result);
        if (c.result < 0) {
            EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](unsigned char b) {
                return b == 0xee;
            })) << "buffer untouched";
            const auto messages = root.messages();
            ASSERT_EQ(messages.size(), 1u);
            // The line number is left open, so edits to the library do not break the test.
            EXPECT_TRUE(std::regex_match(
                messages[0],
                std::regex("tech-ds-lib: failed in func: tech_ds_make_tlv, line: [0-9]+\n")))
                << messages[0];
            continue;
        }
        // Copied out because buf has no alignment for a uint16_t. Both fields are expected in the
        // host's byte order.
        uint16_t stored_type, stored_len;
        std::memcpy(&stored_type, buf, 2);
        std::memcpy(&stored_len, buf + 2, 2);
        EXPECT_EQ(stored_type, type);
        EXPECT_EQ(stored_len, c.len);
        EXPECT_EQ(std::memcmp(buf + 4, value.data(), c.len), 0);
        EXPECT_TRUE(std::all_of(buf + 4 + c.len, buf + c.buf_len, [](unsigned char b) {
            return b == 0;
        })) << "the rest of the buffer is zeroed";
        EXPECT_TRUE(std::all_of(buf + c.buf_len, buf + sizeof buf, [](unsigned char b) {
            return b == 0xee;
        })) << "nothing past buf_len";
        EXPECT_TRUE(root.messages().empty());
    }
}

TEST(Tlv, NullBufferOrValue)
{
    RuntimeRoot root;
    unsigned char buf[16];
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(tech_ds_make_tlv(nullptr, 512, 1, 0, "v"), -1);
    // A null value is refused even with len 0, where nothing would be copied.
    EXPECT_EQ(tech_ds_make_tlv(buf, sizeof buf, 1, 0, nullptr), -1);
    EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](unsigned char b) { return b == 0xee; }));
    EXPECT_EQ(root.messages_with("failed in func: tech_ds_make_tlv").size(), 2u);
}

// ---- tech_ds_write_dumpfile, tech_ds_open_dumpfile --------------------------

class DumpList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Asks the library for the path and requires it to equal list_path(), so the tests look at
        // the file the library uses. A fatal failure here skips the test body.
        char path[512] = {};
        tech_ds_make_tmp_file("/mng/tech_support/.tech_dump.txt", path, sizeof path);
        ASSERT_EQ(std::string(path), list_path());
    }
    std::string list_path() const { return root_.runtime_file(".tech_dump.txt"); }
    std::string lock_path() const { return root_.runtime_file(".tech_dump.lock"); }
    std::string list() const { return read_file(list_path()).value_or(""); }

    // As a member it is constructed before SetUp runs and outlives the test body, so the runtime
    // root is in place for each library call a test makes.
    RuntimeRoot root_;
};

TEST_F(DumpList, LinesUpTo510CharactersAreAppended)
{
    // Existing content must stay in front, which shows that the list is appended to and not
    // truncated.
    ASSERT_TRUE(ts::test::write_file(list_path(), "earlier,mod\n"));
    const std::string longest(510, 'f');
    struct {
        const char *name;
        std::string text;
        std::size_t len;
        std::string line;
    } const cases[] = {
        {"an ordinary line", "/data/x.log,pkg/mod", 19, "/data/x.log,pkg/mod\n"},
        {"510 characters", longest, 510, longest + "\n"},
        {"len only refuses: a shorter len still writes the whole text", "abcdef", 3, "abcdef\n"},
        {"a text past 510 characters keeps 510 of them", std::string(600, 'g'), 19,
         std::string(510, 'g') + "\n"},
        {"empty line", "", 0, "\n"},
    };
    std::string expected = "earlier,mod\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tech_ds_write_dumpfile(c.text.c_str(), c.len), 0);
        expected += c.line;
        EXPECT_EQ(list(), expected);
    }
    EXPECT_TRUE(root_.messages().empty());
}

TEST_F(DumpList, LineOf511CharactersIsRefused)
{
    const std::string too_long(511, 'f');
    EXPECT_EQ(tech_ds_write_dumpfile(too_long.c_str(), too_long.size()), -1);
    EXPECT_FALSE(ts::test::exists(list_path())) << "nothing is opened";
    // The text alone has 511 characters, so the record is expected cut to its first 495, without
    // the closing words and line end.
    EXPECT_EQ(root_.messages(),
              std::vector<std::string>{pid_record("tech_ds_write_dumpfile fail, dumpfile: [" +
                                                  too_long + "] is too long.\r\n")
                                           .substr(0, 495)});
    EXPECT_EQ(tech_ds_write_dumpfile(nullptr, 3), -1);
}

TEST_F(DumpList, SameFileTwiceIsListedTwice)
{
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), 0);
    EXPECT_EQ(list(), "/data/a.log,pkg/mod\n/data/a.log,pkg/mod\n");
}

TEST_F(DumpList, OpenFlagsAndMode)
{
    // With the usual mask of 022, a file created with 0666 would also end up as 0644. Clearing the
    // mask shows the mode the library really asks for.
    const mode_t old_mask = ::umask(0);
    int fd = tech_ds_open_dumpfile();
    ::umask(old_mask);
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_APPEND);
    // On Linux O_SYNC includes the bit of O_DSYNC, so a test for non-zero would also accept
    // O_DSYNC alone.
    EXPECT_EQ(flags & O_SYNC, O_SYNC);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(list_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "never executable, never writable by others";
}

TEST_F(DumpList, ListThatCannotBeOpenedIsRecordedTwice)
{
    // A directory in the list's place makes opening for writing fail with EISDIR, even for root,
    // whom permission bits would not stop.
    ASSERT_EQ(::mkdir(list_path().c_str(), 0755), 0);
    EXPECT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), -1);
    const std::string why = error_text(EISDIR);
    // The opener and the writer each leave a record with the same error text, so the error number
    // has to survive the first record.
    EXPECT_EQ(root_.messages(),
              (std::vector<std::string>{
                  pid_record("open file: " + list_path() + " fail, err: " + why + ".\r\n"),
                  pid_record("tech_ds_write_dumpfile fail, err: " + why + ".\r\n")}));
}

TEST_F(DumpList, PlantedSymbolicLinksAreNotFollowed)
{
    ts::test::TempDir other;
    const std::string victim = other / "victim";
    ASSERT_TRUE(ts::test::write_file(victim, "precious\n"));
    ASSERT_EQ(::symlink(victim.c_str(), list_path().c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), lock_path().c_str()), 0);

    EXPECT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), -1);
    EXPECT_EQ(tech_ds_open_dumpfile(), -1);
    EXPECT_EQ(tech_ds_lock_dumpfile(), -1);
    EXPECT_EQ(read_file(victim).value_or(""), "precious\n");
    EXPECT_EQ(root_.messages_with("lock file").size(), 0u)
        << "no lock is tried on what was not opened";
}

TEST_F(DumpList, NothingIsLeftOpen)
{
    // A successful write, a refused one, a debug record and a lock that is closed again all run
    // between the two snapshots.
    const std::vector<int> before = ts::test::open_fds();
    ASSERT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), 0);
    ASSERT_EQ(tech_ds_write_dumpfile(std::string(600, 'x').c_str(), 600), -1);
    tech_ds_debug("tech-ds-lib: a record\r\n");
    int lock = tech_ds_lock_dumpfile();
    ASSERT_GE(lock, 0);
    ::close(lock);
    EXPECT_EQ(ts::test::open_fds(), before);
}

// ---- tech_ds_lock_dumpfile --------------------------------------------------

TEST_F(DumpList, LockFileIsCreatedEmptyAndCloseOnExec)
{
    int lock = tech_ds_lock_dumpfile();
    ASSERT_GE(lock, 0);
    EXPECT_EQ(ts::test::file_size(lock_path()), 0);
    EXPECT_TRUE(::fcntl(lock, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(lock, F_GETFL) & O_ACCMODE, O_RDWR);
    // Writing to the list works while the lock is held and leaves the lock file empty.
    ASSERT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), 0);
    EXPECT_EQ(ts::test::file_size(lock_path()), 0);

    // Closing any descriptor of the file drops all record locks the process holds on it, so
    // closing this second one also gives up the first.
    int again = tech_ds_lock_dumpfile();
    EXPECT_GE(again, 0) << "a record lock is the process's: a second taker in it succeeds";
    ::close(again);
    ::close(lock);
}

TEST_F(DumpList, LockHeldByAnotherProcessFailsAtOnce)
{
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The holder closes its copy of the release pipe's write end. If it kept it, its read below
    // would never see the end of the pipe and it would not exit.
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        int lock = tech_ds_lock_dumpfile();
        char byte = lock >= 0 ? 'y' : 'n';
        // _exit skips exit handlers and destructors, which belong to the parent's test run.
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(2);
        // Returns 0 once the parent closes its end, which is the expected release. Only a negative
        // result is an error.
        if (::read(release[0], &byte, 1) < 0)  // until the parent is done
            ::_exit(3);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Blocks until the holder has tried for the lock, so the attempt below cannot run ahead of it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y') << "the holder got the lock";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_lock_dumpfile(), -1);
    EXPECT_LT(seconds_since(start), 0.5) << "never waits";
    EXPECT_EQ(root_.messages_with("lock file"),
              std::vector<std::string>{pid_record("lock file: " + lock_path() +
                                                  " fail, err: " + error_text(EAGAIN) + ".\r\n")});

    ::close(release[1]);  // the holder exits, and its lock goes with it
    int status = 0;
    // Waiting for the exit guarantees that the holder's lock is gone before the next attempt.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int lock = tech_ds_lock_dumpfile();
    EXPECT_GE(lock, 0);
    ::close(lock);
    ::close(ready[0]);
}

TEST_F(DumpList, ClosingTheDescriptorReleasesTheLock)
{
    int lock = tech_ds_lock_dumpfile();
    ASSERT_GE(lock, 0);
    ::close(lock);
    // Taken in a child because the same process would succeed even if the lock were still held.
    // Record locks are not inherited across fork, so a leftover lock of the parent would make this
    // fail.
    ts::test::run_in_child([] {
        int taken = tech_ds_lock_dumpfile();
        EXPECT_GE(taken, 0);
        ::close(taken);
    });
}

}  // namespace
