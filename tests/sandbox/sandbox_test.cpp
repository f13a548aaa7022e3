// The device sandbox keeps every write away from the host, and what happens
// in a forked child reaches the test that forked it. Every test starts with
// its scratch space and TMPDIR in the build tree.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::Sandbox;

TEST(Sandbox, WritesBelowRootStayInTheChild)
{
    const std::string marker = "/etc/.techsupport-sandbox-probe";
    const std::string data_file = "/data/.techsupport-sandbox/probe";
    // Without this check, a marker left on the host beforehand would look like a leak from the
    // sandbox at the end of the test.
    ASSERT_FALSE(exists(marker));
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        sb.lay_file(marker, "inside\n");
        sb.lay_file(data_file, "data\n");
        EXPECT_EQ(read_file(marker).value_or(""), "inside\n");
        EXPECT_EQ(read_file(data_file).value_or(""), "data\n");
    });
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(data_file));
}

TEST(Sandbox, RefusesToLayFilesOnKernelFileSystems)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        // The macro passes only if the statement raises exactly one non-fatal failure containing
        // the given text, so a silent refusal would fail the test too.
        EXPECT_NONFATAL_FAILURE(sb.lay_file("/proc/setmac/ProductID", "X\n"),
                                "outside the sandbox");
        EXPECT_NONFATAL_FAILURE(sb.lay_file("/sys/kernel/ts-probe", "X\n"), "outside the sandbox");
    });
}

TEST(Sandbox, FakeProcKeepsSelfAndTakesFakeFiles)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        // Has to come before the files are laid: on the /proc of a plain sandbox, lay_file refuses
        // this same path, as the test above shows.
        ASSERT_TRUE(sb.fake_proc());
        sb.lay_file("/proc/setmac/ProductID", "AB-1234\n");
        sb.lay_file("/proc/mounts", "none /mnt/usb0 vfat rw 0 0\n");
        EXPECT_EQ(read_file("/proc/setmac/ProductID").value_or(""), "AB-1234\n");
        EXPECT_EQ(read_file("/proc/mounts").value_or(""), "none /mnt/usb0 vfat rw 0 0\n");
        // readlink adds no terminating null, hence the zeroed buffer and the one byte held back.
        // Its error value of -1 fails the comparison as well.
        char exe[256] = {};
        EXPECT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0) << "self still resolves";
        // This entry was not laid by the test, so reading it shows that the fake /proc still
        // offers more than the fake files.
        EXPECT_TRUE(read_file("/proc/filesystems").has_value());
    });
    EXPECT_FALSE(exists("/proc/setmac/ProductID"));
}

TEST(Sandbox, TmpfsOverSysAndSizeLimit)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        // The mount is what makes the path below it writable; without it lay_file refuses
        // /sys/kernel.
        ASSERT_TRUE(sb.tmpfs("/sys/kernel"));
        sb.lay_file("/sys/kernel/kx_lowmem_killer/min_free_kbytes", "4096\n");
        EXPECT_EQ(read_file("/sys/kernel/kx_lowmem_killer/min_free_kbytes").value_or(""), "4096\n");

        ASSERT_TRUE(sb.tmpfs("/mnt/small", 64 * 1024));
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs("/mnt/small", &vfs), 0);
        // f_blocks counts in units of f_frsize, so the product is the size in bytes: with
        // 4096-byte units, 16 * 4096 = 65536.
        EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, 64u * 1024u);
        // Twice the size of the file system, so the write cannot fit whatever the block size.
        std::string big(128 * 1024, 'x');
        EXPECT_FALSE(ts::test::write_file("/mnt/small/big", big)) << "the file system is full";
    });
    EXPECT_FALSE(exists("/sys/kernel/kx_lowmem_killer"));
}

TEST(Sandbox, ChildFailuresAndCrashesReachTheParent)
{
    EXPECT_NONFATAL_FAILURE(ts::test::run_in_child([] { ADD_FAILURE() << "boom in child"; }),
                            "boom in child");
    EXPECT_NONFATAL_FAILURE(ts::test::run_in_child([] { EXPECT_EQ(1, 2) << "values"; }), "values");
    // SIGTERM rather than a fault: the sanitizers would catch a fault first.
    EXPECT_NONFATAL_FAILURE(ts::test::run_in_child([] { ::raise(SIGTERM); }),
                            "killed by signal 15");
    // No expectation fails in this child; a non-zero exit status alone has to count as a failure.
    EXPECT_NONFATAL_FAILURE(ts::test::run_in_child([] { ::_exit(3); }), "exited with status 3");
    // pause returns only after a signal, so nothing but the limit of 1 given to run_in_child ends
    // this child.
    EXPECT_NONFATAL_FAILURE(ts::test::run_in_child([] { ::pause(); }, 1), "did not finish");
}

// A test that forgets to lay a temporary root of its own must still never
// reach the host's /tmp/mng.
TEST(SuiteEnvironment, TmpdirIsADirectoryOfTheBuildTreesScratch)
{
    const char *scratch = std::getenv("TS_TEST_SCRATCH");
    const char *tmpdir = std::getenv("TMPDIR");
    ASSERT_NE(scratch, nullptr);
    ASSERT_NE(tmpdir, nullptr) << "TMPDIR is not set for the test";
    EXPECT_EQ(std::string(tmpdir), std::string(scratch) + "/tmp");
    struct stat st {};
    ASSERT_EQ(::stat(tmpdir, &st), 0) << tmpdir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Sandbox, ChildStateIsItsOwn)
{
    // Being static, counter is reached by the lambda without a capture. The child changes its own
    // copy of the memory, so the parent still sees 0.
    static int counter = 0;
    ts::test::run_in_child([] { counter = 42; });
    EXPECT_EQ(counter, 0);
}

}  // namespace
