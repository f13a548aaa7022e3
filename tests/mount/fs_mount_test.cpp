// fs_mount against real devices in the device sandbox: the type lists are
// laid in /etc and a faked /proc, the devices are loop devices over a fresh
// ext4 image, and a device node on a file system mounted without devices
// stands for a device that refuses every mount, read-only ones included.
#include <techsupport/fsui.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "loop_device.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

using namespace std::string_literals;
using ts::test::Sandbox;
using Texts = std::vector<std::string>;

constexpr const char *k_target = "/mnt/ts-target";

// What the two type lists hold; nullopt: the file is not there at all.
struct TypeLists {
    std::optional<std::string> etc;
    std::optional<std::string> proc;
};

bool lay_type_lists(Sandbox &sb, const TypeLists &lists)
{
    if (!sb.fake_proc())
        return false;
    for (auto [path, content] :
         {std::pair{"/etc/filesystems", lists.etc}, std::pair{"/proc/filesystems", lists.proc}}) {
        sb.remove(path);
        if (content)
            sb.lay_file(path, *content);
    }
    return !testing::Test::HasFailure();
}

Texts fslist_types()
{
    Texts types;
    for (const llist_t *node = fslist; node != nullptr; node = node->link)
        types.emplace_back(node->data);
    return types;
}

// The type mounted on dir, from the kernel's mount table; empty if none.
std::string mounted_type(const std::string &dir)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line, type;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, point, fstype;
        fields >> source >> point >> fstype;
        if (point == dir)
            type = fstype;
    }
    return type;
}

bool mounted_read_only(const std::string &dir)
{
    struct statvfs vfs {};
    return ::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

struct Outcome {
    int result;
    int error;
    std::string printed;  // on standard error
};

Outcome mount_capturing(const char *dev, const char *path, int flags, const char *opt)
{
    testing::internal::CaptureStderr();
    errno = 0;
    int result = fs_mount(dev, path, flags, opt);
    int error = errno;
    return {result, error, testing::internal::GetCapturedStderr()};
}

std::string write_protected_message(const std::string &dev)
{
    return dev + " is write-protected, mounting read-only";
}

// A block device node for dev on a file system mounted without devices:
// every mount of it fails with EACCES, read-only or not. Empty when the
// sandbox cannot make one.
std::string refusing_node(Sandbox &sb, dev_t dev, std::string &why)
{
    const std::string dir = "/mnt/ts-nodev";
    if (!sb.lay_dir(dir))
        return {};
    if (::mount("sandbox", dir.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) {
        why = "tmpfs without devices: "s + std::strerror(errno);
        return {};
    }
    std::string node = dir + "/disk";
    if (::mknod(node.c_str(), S_IFBLK | 0600, dev) != 0) {
        why = "mknod: "s + std::strerror(errno);
        return {};
    }
    return node;
}

// One mount of a loop device over the ext4 image, and what it gives.
struct DeviceCase {
    const char *name;
    TypeLists lists;
    bool write_protected;  // the loop device is read-only
    bool refusing;         // mounted through a node that refuses every mount
    const char *opt;
    int result;
    int error;            // errno after a failure
    int messages;         // write-protected messages printed, one after the other
    Texts types;          // fslist afterwards
    std::string mounted;  // the type on the target afterwards, empty for none
    bool read_only;
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

const DeviceCase k_device_cases[] = {
    {"FindsTheTypeAfterOneThatFails",
     {"# tried first\next3\n", "nodev\tsysfs\n\text4\n"},
     false,
     false,
     nullptr,
     0,
     0,
     0,
     {"ext3", "ext4"},
     "ext4",
     false},
    // The option string reaches every attempt: one that no type takes makes
    // them all fail.
    {"AnOptionNoTypeTakesFailsEveryAttempt",
     {"# tried first\next3\n", "nodev\tsysfs\n\text4\n"},
     false,
     false,
     "no_such_option",
     -1,
     EINVAL,
     0,
     {"ext3", "ext4"},
     "",
     false},
    // ext3 refuses the write-protected device, then refuses the image
    // read-only; ext4 is tried read-only at once and mounts, so the message
    // comes only once.
    {"WriteProtectedDeviceIsMountedReadOnly",
     {"ext3\n", "\text4\n"},
     true,
     false,
     nullptr,
     0,
     0,
     1,
     {"ext3", "ext4"},
     "ext4",
     true},
    // One message for each of the two ext4 entries; errno of the last
    // attempt.
    {"ReadOnlyRetryThatFailsAgainGoesOnAndTypesNamedTwiceAreTriedTwice",
     {"ext4\n", "\text4\n"},
     false,
     true,
     nullptr,
     -1,
     EACCES,
     2,
     {"ext4", "ext4"},
     "",
     false},
};

// An ext4 image made outside the sandbox, removed with the fixture.
class FsMountDevice : public testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override
    {
        if (!ts::test::sandbox_unavailable_reason().empty())
            GTEST_SKIP() << ts::test::sandbox_unavailable_reason();
        image_ = scratch_ / "ext4.img";
        std::string why = ts::test::make_ext4_image(image_);
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    ts::test::TempDir scratch_;
    std::string image_;
};

TEST_P(FsMountDevice, TriesTheListedTypesInTurn)
{
    const DeviceCase &c = GetParam();
    ts::test::run_in_sandbox(
        [&](Sandbox &sb) {
            ASSERT_TRUE(lay_type_lists(sb, c.lists));
            ASSERT_TRUE(sb.lay_dir(k_target));
            ts::test::LoopDevice loop;
            std::string why = loop.attach(image_, c.write_protected);
            if (!why.empty())
                GTEST_SKIP() << why;
            std::string dev = loop.path();
            if (c.refusing) {
                dev = refusing_node(sb, loop.device(), why);
                if (dev.empty())
                    GTEST_SKIP() << why;
            }

            Outcome outcome = mount_capturing(dev.c_str(), k_target, 0, c.opt);
            ts::test::MountGuard mounted(k_target);
            EXPECT_EQ(outcome.result, c.result);
            if (c.result != 0) {
                EXPECT_EQ(outcome.error, c.error);
            }
            std::string printed;
            for (int i = 0; i < c.messages; ++i)
                printed += write_protected_message(dev);
            EXPECT_EQ(outcome.printed, printed);
            EXPECT_EQ(fslist_types(), c.types);
            EXPECT_EQ(mounted_type(k_target), c.mounted);
            if (!c.mounted.empty()) {
                EXPECT_EQ(mounted_read_only(k_target), c.read_only);
            }
        },
        30);
}

INSTANTIATE_TEST_SUITE_P(Loop, FsMountDevice, testing::ValuesIn(k_device_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(FsMount, NoListFilesMeansNoAttempt)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(lay_type_lists(sb, {std::nullopt, std::nullopt}));
        ASSERT_TRUE(sb.lay_dir(k_target));
        std::string why;
        std::string node = refusing_node(sb, makedev(7, 0), why);
        if (node.empty())
            GTEST_SKIP() << why;

        Outcome outcome = mount_capturing(node.c_str(), k_target, 0, nullptr);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.error, ENOENT);
        EXPECT_EQ(outcome.printed, "") << "any attempt on this node would print";
        EXPECT_EQ(fslist, nullptr);
    });
}

TEST(FsMount, BadArgumentsFailWithoutAMount)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(lay_type_lists(sb, {"ext4\n", ""}));
        ASSERT_TRUE(sb.lay_dir(k_target));
        const std::string long_path = "/mnt/" + std::string(4096, 'p');
        struct {
            const char *dev;
            const char *path;
            int error;  // 0: whatever the kernel says
        } cases[] = {
            {nullptr, k_target, EINVAL},          {"/dev/loop0", nullptr, EINVAL},
            {nullptr, nullptr, EINVAL},           {long_path.c_str(), k_target, 0},
            {"/dev/loop0", long_path.c_str(), 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.dev ? c.dev : "(null)").substr(0, 20) + " on " +
                         std::string(c.path ? c.path : "(null)").substr(0, 20));
            Outcome outcome = mount_capturing(c.dev, c.path, 0, nullptr);
            EXPECT_EQ(outcome.result, -1);
            if (c.error != 0) {
                EXPECT_EQ(outcome.error, c.error);
            }
            EXPECT_EQ(outcome.printed, "");
            EXPECT_EQ(mounted_type(k_target), "");
        }
    });
}

struct ListCase {
    const char *name;
    TypeLists lists;
    Texts types;
};

void PrintTo(const ListCase &c, std::ostream *os)
{
    *os << c.name;
}

class FsMountLists : public testing::TestWithParam<ListCase> {};

// The mount directory does not exist, so every attempt fails and only the
// list that fs_mount built is looked at.
TEST_P(FsMountLists, BuildsTheTypeListFromBothFiles)
{
    const ListCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        ASSERT_TRUE(lay_type_lists(sb, c.lists));
        EXPECT_EQ(fs_mount("none", "/mnt/ts-no-such-dir", 0, nullptr), -1);
        EXPECT_EQ(fslist_types(), c.types);
        if (c.types.empty()) {
            EXPECT_EQ(fslist, nullptr);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FsMountLists,
    testing::Values(
        ListCase{"comments_blanks_and_nodev",
                 {"nodev\tsysfs\n\text4\nnodev\n#ext2\n*vfat\n \t \n\n", ""},
                 {"ext4", "nodev"}},
        ListCase{"nodev_needs_white_space_after_it",
                 {"nodev sysfs\nnodevfs\nnodev\r\n", ""},
                 {"nodevfs"}},
        ListCase{"carriage_returns_and_trailing_blanks_stay",
                 {"ext4\r\n\r\n  vfat  \n", ""},
                 {"ext4\r", "vfat  "}},
        ListCase{"binary_bytes_and_zero_bytes",
                 {"\xff\x01"
                  "bin\na\0b\n"s,
                  ""},
                 {"\xff\x01"
                  "bin",
                  "a", "b"}},
        ListCase{"last_line_without_line_feed", {"ext4\nxfs", std::nullopt}, {"ext4", "xfs"}},
        ListCase{"line_of_5000", {std::string(5000, 't') + "\n", ""}, {std::string(5000, 't')}},
        ListCase{"etc_first_then_proc_and_duplicates_kept",
                 {"ext4\nvfat\n", "nodev\tproc\n\text4\n\tbtrfs\n"},
                 {"ext4", "vfat", "ext4", "btrfs"}},
        ListCase{"only_proc", {std::nullopt, "nodev\tproc\n\text2\n"}, {"ext2"}},
        ListCase{"nothing_block_backed", {"# none\n\n*\nnodev\tproc\n", "nodev\tsysfs\n"}, {}}),
    [](const testing::TestParamInfo<ListCase> &param) { return std::string(param.param.name); });

// The list of each call replaces the one before, which is released then;
// the last one is released at exit, once. A handler registered before the
// first fs_mount runs after the library's own, and sees the list gone; a
// second release would be a double free, which the allocator reports, and
// in the sanitizer build the leak check that runs after both reports a list
// that was dropped without being released.
TEST(FsMount, ListIsReplacedAndReleasedOnceAtExit)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        // The kernel's own list this time: the leak check reads the exiting
        // process's entry in /proc, which a faked /proc made earlier lacks.
        sb.lay_file("/etc/filesystems", "ext4\n");
        ASSERT_FALSE(HasFailure());
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atexit([] {
                if (fslist != nullptr)
                    ::_exit(3);
            });
            fs_mount("none", "/mnt/ts-no-such-dir", 0, nullptr);
            sb.lay_file("/etc/filesystems", "btrfs\n");
            fs_mount("none", "/mnt/ts-no-such-dir", 0, nullptr);
            Texts types = fslist_types();
            if (types.empty() || types.front() != "btrfs")
                ::_exit(4);
            std::exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "3: the list was still there after exit; 4: the second list was wrong";
    });
}

}  // namespace
