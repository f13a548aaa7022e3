// Media homes, mount checks and partition checks against fake kernel tables.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "sandbox.h"
#include "storage_fixture.h"

namespace {

using ts::test::Sandbox;

constexpr const char *k_partitions = "/proc/partitions";
constexpr const char *k_mounts = "/proc/mounts";

// Besides sda and sda1 it lists mmcblk0 but not its partitions, so the cases with mmcblk0p1 pass
// just because the path begins with a listed name. The heading and the blank line must be skipped
// by the reader.
const std::string k_partition_list = "major minor  #blocks  name\n"
                                     "\n"
                                     "   8        0   1000000 sda\n"
                                     "   8        1    500000 sda1\n"
                                     " 179        0     10000 mmcblk0\n";

// How the partition list is offered.
enum class list_state { listed, missing, unreadable };

// Lays the fake tables and runs body; an unreadable list is made by giving
// up root with the list at mode 0.
void with_tables(const std::optional<std::string> &mounts, list_state list,
                 const std::function<void()> &body)
{
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        ASSERT_TRUE(sb.fake_proc());
        // Both tables are taken away first, so that a case without mounts or with a missing list
        // really finds no file there.
        sb.remove(k_partitions);
        sb.remove(k_mounts);
        if (mounts)
            sb.lay_file(k_mounts, *mounts);
        if (list != list_state::missing)
            sb.lay_file(k_partitions, k_partition_list, list == list_state::unreadable ? 0 : 0644);
        // Comes after the files are laid, since that needs root, and before body, since root could
        // read the list even at mode 0.
        if (list == list_state::unreadable)
            ts::test::storage::drop_root();
        body();
    });
}

TEST(Partitions, PathBeginsWithAListedDevice)
{
    with_tables(std::nullopt, list_state::listed, [] {
        struct Case {
            const char *path;
            int answer;
        };
        // A path needs /dev/ followed by a whole listed name; what comes after is ignored.
        // "/dev/sda9" and "/dev/sdab" pass through sda, while "/dev/sd" is shorter than the names
        // listed and fails.
        const Case cases[] = {
            {"/dev/sda", 1},       {"/dev/sda1", 1}, {"/dev/sda9", 1},     {"/dev/sdab", 1},
            {"/dev/mmcblk0p1", 1}, {"/dev/sdb", 0},  {"/dev/mapper/x", 0}, {"sda", 0},
            {"/dev/", 0},          {"", 0},          {"/dev/sd", 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(fs_check_partitions(c.path), c.answer) << c.path;
        EXPECT_EQ(fs_check_partitions(nullptr), -EINVAL);
    });
    // A list that cannot be opened gives a negative errno value, which keeps it apart from 0, a
    // device that is not listed.
    with_tables(std::nullopt, list_state::missing,
                [] { EXPECT_EQ(fs_check_partitions("/dev/sda"), -ENOENT); });
    with_tables(std::nullopt, list_state::unreadable,
                [] { EXPECT_EQ(fs_check_partitions("/dev/sda"), -EACCES); });
}

TEST(Partitions, JunkAndLongLinesAreSkipped)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(sb.fake_proc());
        std::string list = "major minor #blocks name\n";
        // The length is given because the text holds a NUL, at which a plain literal would end: 4
        // junk bytes and 12 characters make 16.
        list += std::string("\xff\xfe\0\x01 8 2 3 junk\n", 16);
        // The block count is too large for 64 bits, yet the name on this line still counts, as the
        // check with 255 characters below shows.
        list += "   8 16 99999999999999999999 " + std::string(300, 'n') + "\n";
        list += std::string(2000, '7') + " 1 2 " + std::string(1500, 'q') + "\n";
        // Lines with too few fields or with negative numbers stand right before the good one, so
        // the reader must get past them to find sdc.
        list += "1 2\n-1 -2 -3 neg\n   8 32 100 sdc\n";
        sb.lay_file(k_partitions, list);
        EXPECT_EQ(fs_check_partitions("/dev/sdc1"), 1) << "a good line after the junk";
        // The 300-character name is read as its first 255 characters.
        EXPECT_EQ(fs_check_partitions(("/dev/" + std::string(255, 'n')).c_str()), 1);
        // One character short of the stored name, so the path does not begin with it.
        EXPECT_EQ(fs_check_partitions(("/dev/" + std::string(254, 'n')).c_str()), 0);
        EXPECT_EQ(fs_check_partitions("/dev/junk"), 0);
    });
}

// One media home as a table calls it.
using media_op = int (*)(char *, int);

// One call of a media home against one mount table. The home expected is also the verdict: a path
// means result 0, nullptr means -1 and an untouched buffer.
struct MediaCase {
    const char *name;
    std::string mounts;
    media_op op;
    // The size told to the call, not that of the real buffer, which has 80 bytes in the test.
    int len;
    const char *home;  // nullptr: -1
    list_state list;
};

// The first line that matches decides, even when its directory does not fit: at length 16 the
// shorter second mount is not tried. "/mnt/usb0/sda1" has 14 characters, so 15 is the smallest
// length that works and 14 fails. The names become parts of test names, so they must be unique and
// made of letters, digits and underscores.
const MediaCase k_media_cases[] = {
    {"listed_partition", "/dev/sda1 /mnt/usb0/sda1 vfat rw 0 0\n", fs_get_usb_home, 64,
     "/mnt/usb0/sda1", list_state::listed},
    {"unlisted_device_passed_over",
     "/dev/mapper/x /mnt/usb0/sda1 vfat rw 0 0\n/dev/sda1 /mnt/usb0 vfat rw 0 0\n", fs_get_usb_home,
     64, "/mnt/usb0", list_state::listed},
    {"only_unlisted", "/dev/mapper/x /mnt/usb0 vfat rw 0 0\n", fs_get_usb_home, 64, nullptr,
     list_state::listed},
    {"first_match_too_long_ends_search",
     "/dev/sda1 /mnt/usb0/a-rather-long-directory vfat rw 0 0\n/dev/sda1 /mnt/usb0 vfat rw 0 0\n",
     fs_get_usb_home, 16, nullptr, list_state::listed},
    {"exact_fit", "/dev/sda1 /mnt/usb0/sda1 vfat rw 0 0\n", fs_get_usb_home, 15, "/mnt/usb0/sda1",
     list_state::listed},
    {"no_room_for_the_nul", "/dev/sda1 /mnt/usb0/sda1 vfat rw 0 0\n", fs_get_usb_home, 14, nullptr,
     list_state::listed},
    {"zero_len", "/dev/sda1 /mnt/usb0 vfat rw 0 0\n", fs_get_usb_home, 0, nullptr,
     list_state::listed},
    {"no_blank_after_directory", "/dev/sda1 /mnt/usb0\n/dev/sda1 /mnt/usb0 vfat\n", fs_get_usb_home,
     64, nullptr, list_state::listed},
    {"home_starts_at_the_prefix", "/dev/sda1 /media/mnt/usb0/x vfat rw 0 0\n", fs_get_usb_home, 64,
     "/mnt/usb0/x", list_state::listed},
    {"prefix_at_line_start_has_no_device", "/mnt/usb0 /mnt/usb0 bind rw 0 0\n", fs_get_usb_home, 64,
     nullptr, list_state::listed},
    {"usb1_not_usb0", "/dev/sda1 /mnt/usb0 vfat rw\n/dev/sda1 /mnt/usb1 vfat rw\n",
     fs_get_usb1_home, 64, "/mnt/usb1", list_state::listed},
    {"mmc", "/dev/mmcblk0p1 /mnt/mmc0 ext4 rw\n", fs_get_mmc_home, 64, "/mnt/mmc0",
     list_state::listed},
    {"sd", "/dev/mmcblk0p1 /mnt/sd0/p1 vfat rw\n", fs_get_sd_home, 64, "/mnt/sd0/p1",
     list_state::listed},
    {"sata", "/dev/sda1 /mnt/sata1 ext4 rw\n/dev/sda1 /mnt/sata0 ext4 rw\n", fs_get_sata_home, 64,
     "/mnt/sata0", list_state::listed},
    {"sata1", "/dev/sda1 /mnt/sata0 ext4 rw\n/dev/sda1 /mnt/sata1 ext4 rw\n", fs_get_sata1_home, 64,
     "/mnt/sata1", list_state::listed},
    {"nothing_mounted", "proc /proc proc rw 0 0\n", fs_get_sd_home, 64, nullptr,
     list_state::listed},
    {"missing_list_takes_first_line", "/dev/mapper/x /mnt/usb0 vfat rw 0 0\n", fs_get_usb_home, 64,
     "/mnt/usb0", list_state::missing},
    {"unreadable_list_takes_first_line",
     "/dev/mapper/x /mnt/usb0/m vfat rw 0 0\n/dev/sda1 /mnt/usb0 vfat\n", fs_get_usb_home, 64,
     "/mnt/usb0/m", list_state::unreadable},
    // Lines are read in 127-character pieces; the tail of a long line is a
    // line of its own, here with the device "xxxxx", which is not listed.
    {"long_line", "/dev/" + std::string(130, 'x') + " /mnt/usb0 vfat rw\n", fs_get_usb_home, 64,
     nullptr, list_state::listed},
    {"junk_before_a_good_line",
     std::string("\0/mnt/usb0 \n", 12) + "\xff\xfe\x01 /mnt/usb0/j \x80\n" +
         "/dev/sda1 /mnt/usb0 vfat rw\n",
     fs_get_usb_home, 64, "/mnt/usb0", list_state::listed},
};

// Found by GoogleTest through the argument's type; a failure then shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const MediaCase &c, std::ostream *os)
{
    *os << c.name;
}

class MediaHome : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaHome, FirstMountOfAListedPartition)
{
    const MediaCase &c = GetParam();
    with_tables(c.mounts, c.list, [&] {
        char buf[80];
        // The mark shows which bytes the call wrote, both on failure and beyond len.
        std::memset(buf, '#', sizeof buf);
        const int result = c.op(buf, c.len);
        if (c.home == nullptr) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(buf[0], '#') << "nothing written";
            return;
        }
        // Must stop the test on failure: the buffer would then hold 80 marks and no NUL, and the
        // string comparison below would read past its end.
        ASSERT_EQ(result, 0);
        EXPECT_STREQ(buf, c.home);
        // Starts at len, not at the end of the text, so bytes between the NUL and len are left
        // unchecked.
        for (std::size_t i = static_cast<std::size_t>(c.len); i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " is past len";
    });
}

INSTANTIATE_TEST_SUITE_P(Tables, MediaHome, testing::ValuesIn(k_media_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MediaHomeArguments, MissingBufferOrTable)
{
    // The table does hold a matching mount, so the missing buffer is what makes this fail.
    with_tables("/dev/sda1 /mnt/usb0 vfat rw 0 0\n", list_state::listed,
                [] { EXPECT_EQ(fs_get_usb_home(nullptr, 64), -1); });
    // Without a mount table both calls answer -1, the same as when nothing is mounted.
    with_tables(std::nullopt, list_state::listed, [] {
        char buf[64];
        EXPECT_EQ(fs_get_usb_home(buf, sizeof buf), -1) << "no mount table";
        EXPECT_EQ(fs_check_mount("/mnt/usb0"), -1) << "no mount table";
    });
}

// One question to fs_check_mount: 0 means that something is mounted at or below the path, -1 that
// nothing was found.
struct MountCase {
    const char *name;
    const char *path;
    std::string mounts;
    int answer;
    list_state list;
};

// The mount's directory must begin with the path, not the other way round, so a path below a mount
// gives -1. The device must be listed or, like "server:/export" and tmpfs, be no device path. For
// "/" the root line itself does not count, but "/proc" begins with "/" and does. With an
// unreadable list a /dev device is refused here, whereas the media homes take the first matching
// line.
const MountCase k_mount_cases[] = {
    {"mounted_on_the_path", "/mnt/usb0", "/dev/sda1 /mnt/usb0 vfat rw 0 0\n", 0,
     list_state::listed},
    {"mounted_below_the_path", "/mnt/usb0", "/dev/sda1 /mnt/usb0/sda1 vfat rw 0 0\n", 0,
     list_state::listed},
    {"path_below_the_mount", "/mnt/usb0/sda1/x", "/dev/sda1 /mnt/usb0/sda1 vfat rw 0 0\n", -1,
     list_state::listed},
    {"virtual_device", "/mnt/usb0", "server:/export /mnt/usb0 nfs rw 0 0\n", 0, list_state::listed},
    {"unlisted_device", "/mnt/usb0", "/dev/mapper/x /mnt/usb0 ext4 rw 0 0\n", -1,
     list_state::listed},
    {"other_directory", "/mnt/usb0", "/dev/sda1 /mnt/usb1 vfat rw 0 0\n", -1, list_state::listed},
    {"root_line_skipped", "/", "/dev/sda1 / ext4 rw 0 0\n", -1, list_state::listed},
    {"root_path_and_proc", "/", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n", 0,
     list_state::listed},
    {"no_second_blank", "/mnt/usb0", "/dev/sda1 /mnt/usb0\n", -1, list_state::listed},
    {"no_blank", "/mnt/usb0", "/mnt/usb0\n", -1, list_state::listed},
    {"empty_path_matches_any", "", "/dev/sda1 /mnt/x vfat rw\n", 0, list_state::listed},
    {"unreadable_list_only_virtual", "/mnt/usb0",
     "/dev/sda1 /mnt/usb0 vfat rw 0 0\ntmpfs /mnt/usb0/t tmpfs rw 0 0\n", 0,
     list_state::unreadable},
    {"unreadable_list_device", "/mnt/usb0", "/dev/sda1 /mnt/usb0 vfat rw 0 0\n", -1,
     list_state::unreadable},
    {"junk_lines", "/mnt/usb0",
     std::string("\xff\xfe\0 /mnt/usb0 \n", 14) + std::string(3000, 'z') + "\n" +
         "/dev/sda1 /mnt/usb0 vfat\n",
     0, list_state::listed},
};

void PrintTo(const MountCase &c, std::ostream *os)
{
    *os << c.name;
}

class MountCheck : public testing::TestWithParam<MountCase> {};

TEST_P(MountCheck, SomethingMountedOnADirectoryThatBeginsWithThePath)
{
    const MountCase &c = GetParam();
    // The list state matters as much as the mounts: the same sda1 line gives 0 with a readable
    // list and -1 without one.
    with_tables(c.mounts, c.list, [&] { EXPECT_EQ(fs_check_mount(c.path), c.answer); });
}

INSTANTIATE_TEST_SUITE_P(Tables, MountCheck, testing::ValuesIn(k_mount_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MountCheckArguments, NullPath)
{
    // Runs without fake tables, because a null path must give -1 whatever is mounted on the
    // machine.
    EXPECT_EQ(fs_check_mount(nullptr), -1);
}

}  // namespace
