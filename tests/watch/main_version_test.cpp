// The main-version marker replaced by its placeholder (inside the device
// sandbox, with a private /etc), and what keeps it from being replaced.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "attacker.h"
#include "sandbox.h"
#include "test_files.h"
#include "watch_fixture.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::Sandbox;
using ts::test::watch::Captured;

// The text is 14 characters up to the x's and 11 of them, 25 in all, with no newline at the end.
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

// What keeps the placeholder from being written, and with it the marker
// and the rootfs version as they were; the attacker (uid 65534) where /etc
// is open to them. Nothing is written through a link, nothing waits on a
// FIFO.
struct KeptCase {
    const char *name;
    std::size_t etc_bytes;  // the size of /etc's file system, 0 for the default
    std::function<void(Sandbox &)> as_root;
    std::function<bool()> attacker;  // as uid 65534
    std::string refused;             // the path a system-log record names, empty for none
};

void PrintTo(const KeptCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string k_victim = "/victim/passwd";

bool link_at_the_temporary_name()
{
    return ::symlink(k_victim.c_str(), "/etc/main_ver.bak") == 0;
}

const KeptCase k_kept_cases[] = {
    {"TemporaryNameTakenByADirectory", 0,
     [](Sandbox &sb) { ASSERT_TRUE(sb.lay_dir("/etc/main_ver.bak")); }, [] { return true; }, ""},
    {"FileSystemFull", 16 * 1024,
     [](Sandbox &) {
         EXPECT_FALSE(ts::test::write_file("/etc/filler", std::string(64 * 1024, 'f')))
             << "the file system is full";
     },
     [] { return true; }, ""},
    {"LinkAtTheTemporaryName", 0, [](Sandbox &) { ASSERT_TRUE(link_at_the_temporary_name()); },
     [] { return true; }, "/etc/main_ver.bak"},
    {"FifoAtTheTemporaryName", 0,
     [](Sandbox &) { ASSERT_EQ(::mkfifo("/etc/main_ver.bak", 0600), 0); }, [] { return true; },
     "/etc/main_ver.bak"},
    {"EtcOpenToAllWithALinkOfTheAttackers", 0,
     [](Sandbox &) { ASSERT_EQ(::chmod("/etc", 0777), 0); }, link_at_the_temporary_name, "/etc"},
};

class MainVersionKept : public testing::TestWithParam<KeptCase> {};

TEST_P(MainVersionKept, MarkerAndRootfsVersionStayWhenThePlaceholderCannotBeWritten)
{
    const KeptCase &c = GetParam();
    ts::test::run_in_sandbox(
        [&](Sandbox &sb) {
            ASSERT_TRUE(sb.tmpfs("/etc", c.etc_bytes));
            ASSERT_TRUE(sb.tmpfs("/victim"));
            sb.lay_file(k_victim, "root:x:0:0\n", 0644);
            sb.lay_file("/etc/main_ver", "v1\n");
            sb.lay_file("/etc/rootfs_ver", "r1\n");
            c.as_root(sb);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(ts::test::as_attacker(c.attacker)) << "the attacker could not lay the trap";
            ts::test::SyslogRecords records;

            EXPECT_EQ(inotify_change_mainver(), -1);
            EXPECT_EQ(read_file("/etc/main_ver").value_or(""), "v1\n");
            EXPECT_EQ(read_file("/etc/rootfs_ver").value_or(""), "r1\n");
            EXPECT_EQ(read_file(k_victim).value_or(""), "root:x:0:0\n");
            struct stat st {};
            EXPECT_FALSE(::lstat("/etc/main_ver.bak", &st) == 0 && S_ISREG(st.st_mode))
                << "a temporary file was left";
            if (!c.refused.empty()) {
                EXPECT_EQ(records.count("refused " + c.refused + " (owner uid "), 1u)
                    << records.all();
            }
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Etc, MainVersionKept, testing::ValuesIn(k_kept_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A temporary file that an older library left open to all (its rename
// failed under umask 0) may have been opened by the attacker then; what
// they write through that descriptor later must not reach the marker.
TEST(MainVersion, ADescriptorOnAnOldTemporaryFileDoesNotReachTheMarker)
{
    ts::test::run_in_sandbox(
        [](Sandbox &sb) {
            ASSERT_TRUE(sb.tmpfs("/etc"));
            sb.lay_file("/etc/main_ver", "v1\n");
            sb.lay_file("/etc/main_ver.bak", "main_version: old", 0666);
            ASSERT_EQ(::chmod("/etc/main_ver.bak", 0666), 0);
            const std::string theirs = "main_version: the attacker's";
            int held = -1;
            ts::test::HeldAttacker attacker(
                [&] { return (held = ::open("/etc/main_ver.bak", O_WRONLY | O_CLOEXEC)) >= 0; },
                [&] {
                    return ::pwrite(held, theirs.data(), theirs.size(), 0) ==
                           static_cast<ssize_t>(theirs.size());
                });
            ASSERT_TRUE(attacker.ready()) << "the attacker could not open the old file";

            EXPECT_EQ(inotify_change_mainver(), 0);
            EXPECT_TRUE(attacker.finish()) << "the attacker's write failed, so proves nothing";
            EXPECT_EQ(read_file("/etc/main_ver").value_or(""), k_placeholder);
            struct stat st {};
            ASSERT_EQ(::lstat("/etc/main_ver", &st), 0);
            EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(st.st_nlink, 1u);
        },
        20);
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
