// Lookups in the storage tables and the walks over their rows.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "storage_fixture.h"

namespace {

using ts::test::Sandbox;
using ts::test::storage::enter_dir;
using ts::test::storage::lay_clean_device;

// Keeps a null answer apart from an empty one, and lets both be compared as strings.
std::string text_or_none(const char *text)
{
    return text != nullptr ? text : "(none)";
}

// Holds only while nothing in the process has filled the tables. A lookup then still answers with
// row 0, so a non-null result or an index of 0 is no proof that init_fs_info has run.
TEST(Lookups, EmptyTablesAnswerRowZero)
{
    for (const char *text : {"/mnt/usb0/x", "", "usb0:"}) {
        EXPECT_EQ(text_or_none(get_fs_mntp_fullpath(text)), "") << text;
        EXPECT_EQ(text_or_none(get_fs_prefix_fullpath(text)), "") << text;
        EXPECT_EQ(text_or_none(get_fs_mntp_prefix(text)), "") << text;
        EXPECT_EQ(get_fs_index_fullpath(text), 0) << text;
    }
    EXPECT_EQ(get_fs_mntp_fullpath("/x"), get_fs_mntp_index(0)) << "a pointer into row 0";
    for (int kind = FS_VIR_TFTP; kind < FS_VIR_NUM; ++kind)
        EXPECT_EQ(text_or_none(get_virfs_prefix_index(kind)), "") << kind;
}

TEST(Lookups, IndexLookupsStayInTheTable)
{
    // FS_NUM is the first index past the table; the others lie just outside it or far from it on
    // both sides.
    for (int index : std::initializer_list<int>{-1, -1000, FS_NUM, FS_NUM + 1, 1 << 30}) {
        EXPECT_EQ(get_fs_prefix_index(index), nullptr) << index;
        EXPECT_EQ(get_fs_mntp_index(index), nullptr) << index;
    }
    // The virtual table is indexed by kind, from FS_VIR_TFTP up to but not including FS_VIR_NUM.
    // Zero and FS_LOCAL_NFS are therefore refused here, although the first is a valid row of the
    // other table.
    for (int index : std::initializer_list<int>{-1, 0, FS_LOCAL_NFS, FS_VIR_NUM, CFG_STARTUP})
        EXPECT_EQ(get_virfs_prefix_index(index), nullptr) << index;
    for (const auto *null_text : {get_fs_mntp_fullpath(nullptr), get_fs_mntp_prefix(nullptr),
                                  get_fs_prefix_fullpath(nullptr)})
        EXPECT_EQ(null_text, nullptr);
    // Failure is -1 because 0 is a real row.
    EXPECT_EQ(get_fs_index_fullpath(nullptr), -1);
}

TEST(Lookups, VirtualTable)
{
    init_virfs_info();
    // In the order of the kinds, since the loop below takes the expected text at kind minus
    // FS_VIR_TFTP.
    const char *prefixes[] = {"tftp:", "oobtftp:", "ftp:", "oobftp:", "xmodem:"};
    for (int kind = FS_VIR_TFTP; kind < FS_VIR_NUM; ++kind)
        EXPECT_EQ(text_or_none(get_virfs_prefix_index(kind)), prefixes[kind - FS_VIR_TFTP]);

    // Static because the callback captures nothing and so could not reach an ordinary local
    // variable.
    static std::vector<std::string> seen;
    EXPECT_EQ(loop_for_virfs([](virfs_info_t *row) {
                  seen.push_back(std::string(row->prefix) + " " + row->type + " " + row->flag);
                  return 1;
              }),
              0)
        << "positive results do not stop the walk";
    const std::vector<std::string> expected = {"tftp: network rw", "oobtftp: network rw",
                                               "ftp: network rw", "oobftp: network rw",
                                               "xmodem: xmodem rw"};
    EXPECT_EQ(seen, expected);

    // Filling again rewrites the rows.
    std::strcpy(get_virfs_prefix_index(FS_VIR_FTP), "junk");
    // The lookup gave a writable pointer into the table, so the junk is now in the row itself and
    // stays there until the table is filled again.
    init_virfs_info();
    EXPECT_EQ(text_or_none(get_virfs_prefix_index(FS_VIR_FTP)), "ftp:");
}

TEST(Lookups, WalksStopAtTheFirstNegativeResult)
{
    static std::vector<const void *> visited;
    EXPECT_EQ(loop_for_fs([](fs_info_t *row) {
                  visited.push_back(row);
                  // The size is tested after the push, so the fourth row visited is the one that
                  // returns -5, and the walk must hand that same value back.
                  return visited.size() == 4 ? -5 : 0;
              }),
              -5);
    ASSERT_EQ(visited.size(), 4u) << "rows 0 to 3 only";
    // Compares addresses: a row and its prefix must start at the same place, so this fails if
    // another member is put ahead of the prefix in the row.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(visited[static_cast<std::size_t>(k)],
                  static_cast<const void *>(get_fs_prefix_index(k)));

    // The vector is static and still holds the four rows of the first walk, which would spoil the
    // count.
    visited.clear();
    EXPECT_EQ(loop_for_fs([](fs_info_t *row) {
                  visited.push_back(row);
                  return 0;
              }),
              0);
    EXPECT_EQ(visited.size(), static_cast<std::size_t>(FS_NUM)) << "unfilled rows are visited too";

    init_virfs_info();
    visited.clear();
    EXPECT_EQ(loop_for_virfs([](virfs_info_t *row) {
                  visited.push_back(row);
                  return visited.size() == 2 ? -7 : 0;
              }),
              -7);
    EXPECT_EQ(visited.size(), 2u);

    // A missing callback gives -1, which a caller cannot tell from a callback that returned -1
    // itself.
    EXPECT_EQ(loop_for_fs(nullptr), -1);
    EXPECT_EQ(loop_for_virfs(nullptr), -1);
}

struct PathCase {
    const char *arg;
    int index;  // -1: none
};

// Checks that the three lookups by path agree on one row, or that they all find none.
void expect_path_lookups(const PathCase &c)
{
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(get_fs_index_fullpath(c.arg), c.index);
    if (c.index < 0) {
        EXPECT_EQ(get_fs_mntp_fullpath(c.arg), nullptr);
        EXPECT_EQ(get_fs_prefix_fullpath(c.arg), nullptr);
        return;
    }
    // The same pointers as the index lookups: no copies.
    EXPECT_EQ(get_fs_mntp_fullpath(c.arg), get_fs_mntp_index(c.index));
    EXPECT_EQ(get_fs_prefix_fullpath(c.arg), get_fs_prefix_index(c.index));
}

TEST(Lookups, FilledTableInVsd0)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/");
        // Must follow enter_dir: the rows are filled for the VSD of the current directory, here 0,
        // which is why tmp: leads to /tmp/vsd/0.
        ASSERT_EQ(init_fs_info(), 0);

        struct PrefixCase {
            const char *arg;
            const char *mntp;  // nullptr: none
        };
        // The colon is part of the prefix, so "flash2:x" cannot be taken for "flash:", and "sd0"
        // alone finds nothing. Case counts, and "ftp:" belongs to the virtual table.
        const PrefixCase prefix_cases[] = {
            {"usb1:/logs", "/mnt/usb1"},
            {"USB1:/logs", nullptr},
            {"usb1/logs", nullptr},
            {"flash2:x", "/data2"},
            {"flash:x", "/data"},
            {"nfs:", "/mnt/nfs"},
            {"tmp:/a", "/tmp/vsd/0"},
            {"install:", "/install"},
            {"sd0", nullptr},
            {"", nullptr},
            {"ftp:", nullptr},
        };
        for (const PrefixCase &c : prefix_cases) {
            EXPECT_EQ(text_or_none(get_fs_mntp_prefix(c.arg)), text_or_none(c.mntp)) << c.arg;
        }
        EXPECT_EQ(get_fs_mntp_prefix("usb0:"), get_fs_mntp_index(FS_LOCAL_USB0));
        EXPECT_EQ(text_or_none(get_fs_prefix_index(FS_LOCAL_USB0)), "usb0:");

        // Paths are matched as plain text with no regard to where a name ends: "/mnt/sd01" falls
        // to /mnt/sd0 and "/datax" to /data. "/data2/x" begins with both /data and /data2 and must
        // still give the second flash.
        const PathCase path_cases[] = {
            {"/mnt/sd0/a/b", FS_LOCAL_SD0},
            {"/mnt/sd01", FS_LOCAL_SD0},
            {"/var", -1},
            {"/mnt/sd", -1},
            {"/data2/x", FS_LOCAL_FLASH2},
            {"/data/x", FS_LOCAL_FLASH},
            {"/datax", FS_LOCAL_FLASH},
            {"/install", FS_LOCAL_INSTALL},
            {"/tmp/vsd/0/f", FS_LOCAL_TMP},
            {"/mnt/usb1", FS_LOCAL_USB1},
            {"", -1},
        };
        for (const PathCase &c : path_cases)
            expect_path_lookups(c);
    });
}

TEST(Lookups, SecondFlashIsFoundFirstInVsd7)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/data/var/run/vsd/7");
        ASSERT_EQ(init_fs_info(), 0);
        // In VSD 7 the flash rows hold the longer homes, so "/data" is too short to match one,
        // while "/data/var/run/vsd/70" still begins with the home of VSD 7 and is found.
        const PathCase cases[] = {
            {"/data2/var/run/vsd/7/x", FS_LOCAL_FLASH2},
            {"/data/var/run/vsd/7/x", FS_LOCAL_FLASH},
            {"/data/var/run/vsd/70", FS_LOCAL_FLASH},
            {"/data", -1},
            {"/tmp/vsd/7", FS_LOCAL_TMP},
        };
        for (const PathCase &c : cases)
            expect_path_lookups(c);
        EXPECT_EQ(text_or_none(get_fs_mntp_prefix("flash2:x")), "/data2/var/run/vsd/7");
        EXPECT_EQ(text_or_none(get_fs_mntp_prefix("flash:x")), "/data/var/run/vsd/7");
    });
}

}  // namespace
