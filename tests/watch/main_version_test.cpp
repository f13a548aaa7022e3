// The main-version marker replaced by its placeholder (inside the device
// sandbox, with a private /etc).
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.h"
#include "test_files.h"
#include "watch_fixture.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::Sandbox;
using ts::test::watch::Captured;

const std::string k_placeholder = "main_version: xxxxxxxxxxx";

TEST(MainVersion, PlaceholderReplacesTheMarker)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        for (bool had_files : {true, false}) {
            SCOPED_TRACE(had_files ? "marker and rootfs version present" : "neither present");
            ASSERT_TRUE(sb.tmpfs("/etc"));
            if (had_files) {
                sb.lay_file("/etc/main_ver", "main_version: V200R001C00SPC100\n");
                sb.lay_file("/etc/rootfs_ver", "rootfs 7\n");
            }
            Captured out(STDOUT_FILENO);
            EXPECT_EQ(inotify_change_mainver(), 0);
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(read_file("/etc/main_ver").value_or("<missing>"), k_placeholder);
            EXPECT_EQ(k_placeholder.size(), 25u);
            EXPECT_FALSE(exists("/etc/main_ver.bak"));
            EXPECT_FALSE(exists("/etc/rootfs_ver"));
        }
    });
}

TEST(MainVersion, TemporaryFileThatCannotBeCreated)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/etc"));
        sb.lay_file("/etc/main_ver", "v1\n");
        sb.lay_file("/etc/rootfs_ver", "r1\n");
        ASSERT_TRUE(sb.lay_dir("/etc/main_ver.bak"));
        EXPECT_EQ(inotify_change_mainver(), -1);
        EXPECT_EQ(read_file("/etc/main_ver").value_or(""), "v1\n");
        EXPECT_EQ(read_file("/etc/rootfs_ver").value_or(""), "r1\n");
    });
}

TEST(MainVersion, PlaceholderThatCannotBeWrittenKeepsTheMarker)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/etc", 16 * 1024));
        sb.lay_file("/etc/main_ver", "v1\n");
        sb.lay_file("/etc/rootfs_ver", "r1\n");
        EXPECT_FALSE(ts::test::write_file("/etc/filler", std::string(64 * 1024, 'f')))
            << "the file system is full";
        EXPECT_EQ(inotify_change_mainver(), -1);
        EXPECT_EQ(read_file("/etc/main_ver").value_or(""), "v1\n");
        EXPECT_EQ(read_file("/etc/rootfs_ver").value_or(""), "r1\n");
        EXPECT_FALSE(exists("/etc/main_ver.bak"));
    });
}

TEST(MainVersion, RenameThatFailsIsReportedAndPassedOver)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/etc"));
        // A directory with content can be neither removed nor replaced.
        sb.lay_file("/etc/main_ver/keep", "k\n");
        sb.lay_file("/etc/rootfs_ver", "r1\n");
        Captured out(STDOUT_FILENO);
        EXPECT_EQ(inotify_change_mainver(), 0);
        EXPECT_EQ(out.text(), "[FSUI] rename /etc/main_ver.bak to /etc/main_ver error.\n");
        EXPECT_EQ(read_file("/etc/main_ver.bak").value_or(""), k_placeholder);
        EXPECT_FALSE(exists("/etc/rootfs_ver"));
    });
}

}  // namespace
