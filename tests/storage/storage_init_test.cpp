// Start-up of the storage table: the CLI-support mask chosen from the
// product's files, the rows for the process's VSD, and the failures that
// stop start-up part way.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"
#include "storage_fixture.h"
#include "test_files.h"

namespace {

using ts::test::Sandbox;
using ts::test::storage::captured_stdout;
using ts::test::storage::enter_dir;
using ts::test::storage::lay_clean_device;

// These files form a chain. The id in k_pid_file is looked up first in k_pid_new, then in
// k_pid_all, and the first line of k_fallback decides when neither has a matching line.
constexpr const char *k_pid_file = "/proc/setmac/ProductID";
constexpr const char *k_pid_new = "/etc/fsui_config/fsui_cli_pid_new";
constexpr const char *k_pid_all = "/etc/fsui_config/fsui_cli_pid_all";
constexpr const char *k_fallback = "/etc/fsui_config/fsui_cli";

// Holds its own copies of a row's texts, so they stay valid whatever the table does afterwards.
struct Row {
    std::string prefix, mntp, type, flag;
    int support;
};

// Copies the whole table by walking it with loop_for_fs. The callback captures nothing and gets
// only the row, so it reaches the local vector through a static pointer, set just before the walk
// and cleared after it. Calls must therefore not overlap. The callback returns 0 for each row, and
// the walk itself is expected to return 0.
std::vector<Row> rows_now()
{
    static std::vector<Row> *sink;
    std::vector<Row> rows;
    sink = &rows;
    EXPECT_EQ(
        loop_for_fs([](fs_info_t *info) {
            sink->push_back({info->prefix, info->mntp, info->type, info->flag, info->support});
            return 0;
        }),
        0);
    sink = nullptr;
    return rows;
}

// An absent value leaves no file at all, while an empty string still lays an empty one. Start-up
// treats the two differently, so the cases must keep them apart.
void lay_optional(Sandbox &sb, const char *path, const std::optional<std::string> &content)
{
    if (content)
        sb.lay_file(path, *content);
}

// Support-list selection: which file decides, and the mask it gives.
struct MaskCase {
    const char *name;
    // Contents of the four files, with nullopt for a file that is not laid. Text is taken in
    // pieces of at most 127 characters, so 122 filler characters in the fallback leave room for
    // "usb0:" alone; "usb1:" is cut off and the mask is 0x12.
    std::optional<std::string> pid, pid_new, pid_all, fallback;
    // Bit k is the support of row k, in the order flash2, flash, sata0, sata1, usb0, usb1, sd0,
    // tmp, install, storage, nfs. Bit 1, flash, is set in every case, whatever the files say. For
    // the list "usb0:usb1:tmp:" bits 4, 5 and 7 give 0xb0, and with bit 1 the mask is 0xb2.
    uint32_t mask;
};

// The id plus a colon is matched at a line's start without regard to case, while keywords need
// their exact case and their colon. In the first case "usb0" lacks its colon, so only sd0 and
// flash2 join flash: 0x40 + 0x01 + 0x02 = 0x43. The matched head is searched for keywords too, so
// the id "tmp" with the line "tmp:sd0:" gives 0xc2, whereas "TMP:sd0:" gives 0x42. An id of 14
// characters is used; one of 15, a line end included, is not.
const MaskCase k_mask_cases[] = {
    {"head_ignores_case_keywords_need_colon", "abc", "ABC:usb0 sd0: flash2:\n", std::nullopt,
     std::nullopt, 0x43},
    {"line_end_in_id_leaves_it_to_fallback", "abc\n", "abc:usb0:\n", "abc:usb1:\n", "tmp:\n", 0x82},
    {"fourteen_char_id_is_used", "ABCDEFGHIJKLMN", "other:nfs:\n",
     "XYZ:sd0:\nabcdefghijklmn:sata1:\n", "tmp:\n", 0x0a},
    {"fifteen_char_id_is_too_long", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO:usb0:\n", std::nullopt,
     "sd0:\n", 0x42},
    {"fourteen_chars_and_line_end_are_too_long", "ABCDEFGHIJKLMN\n", "ABCDEFGHIJKLMN:usb0:\n",
     std::nullopt, "sd0:\n", 0x42},
    {"newer_file_wins", "p1", "p1:usb0:\n", "p1:usb1:\n", "sd0:\n", 0x12},
    {"older_file_when_newer_has_no_line", "p1", "p2:usb0:\n", "p1:usb1:\n", "sd0:\n", 0x22},
    {"head_must_be_at_line_start", "p1", "x p1:usb0:\n", std::nullopt, "sd0:\n", 0x42},
    {"no_configuration_at_all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x2},
    {"fallback_list", std::nullopt, std::nullopt, std::nullopt, "usb0:usb1:tmp:", 0xb2},
    {"fallback_empty_file", "p1", std::nullopt, std::nullopt, "", 0x2},
    {"only_first_fallback_line", std::nullopt, std::nullopt, std::nullopt, "usb0:\nusb1:\n", 0x12},
    {"every_keyword", "p1", "p1:flash2:install:sata0:sata1:usb0:usb1:sd0:storage:tmp:nfs:\n",
     std::nullopt, std::nullopt, 0x7ff},
    {"keywords_are_case_sensitive", std::nullopt, std::nullopt, std::nullopt,
     "USB0: Sd0: flash: tmp\n", 0x2},
    {"head_counts_as_keyword", "tmp", "TMP:sd0:\ntmp:nfs:\n", std::nullopt, std::nullopt, 0x42},
    {"head_keyword_in_its_own_case", "tmp", "tmp:sd0:\n", std::nullopt, std::nullopt, 0xc2},
    // 127-character pieces: the tail of a long line is matched as a line.
    {"long_line_tail_matches_as_a_line", "abc", std::string(127, 'x') + "abc:usb0:\n", std::nullopt,
     "sd0:\n", 0x12},
    {"fallback_read_to_127_chars", std::nullopt, std::nullopt, std::nullopt,
     std::string(122, 'x') + "usb0:usb1:\n", 0x12},
    {"binary_junk_before_a_nul", "abc", std::string("abc:\x01\xff\0usb0:\n", 12), std::nullopt,
     std::nullopt, 0x2},
    {"binary_junk_around_keywords", std::nullopt, std::nullopt, std::nullopt,
     "\xfe\xff\x7fusb1:\x80\x81tmp:\x1b", 0xa2},
    {"empty_product_id_file", "", ":usb0:\nabc:sd0:\n", std::nullopt, std::nullopt, 0x12},
};

// GoogleTest finds this through the type of the case, so a failure shows the case's name and not a
// dump of its bytes.
void PrintTo(const MaskCase &c, std::ostream *os)
{
    *os << c.name;
}

class SupportMask : public testing::TestWithParam<MaskCase> {};

// Lays the files, runs init_fs_info from "/" and checks the answer in three places: the fs_support
// mask, the support field of each row, and get_fs_support. With 0x43, rows 0, 1 and 6 must report
// 1 and the other eight 0.
TEST_P(SupportMask, ChosenFileSetsTheMaskAndTheRows)
{
    const MaskCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        lay_clean_device(sb);
        lay_optional(sb, k_pid_file, c.pid);
        lay_optional(sb, k_pid_new, c.pid_new);
        lay_optional(sb, k_pid_all, c.pid_all);
        lay_optional(sb, k_fallback, c.fallback);
        enter_dir(sb, "/");
        ASSERT_EQ(init_fs_info(), 0);
        EXPECT_EQ(fs_support, c.mask) << std::hex << fs_support;
        std::vector<Row> rows = rows_now();
        // The size check has to be fatal, since the loop below indexes rows by kind and would read
        // past the end of a shorter vector.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(FS_NUM));
        for (unsigned k = 0; k < FS_NUM; ++k) {
            EXPECT_EQ(rows[k].support, static_cast<int>((c.mask >> k) & 1u)) << "row " << k;
            EXPECT_EQ(get_fs_support(k), rows[k].support) << "kind " << k;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Files, SupportMask, testing::ValuesIn(k_mask_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The rows of every VSD: the flash, second-flash and temporary homes follow
// the VSD; every other row is fixed.
struct VsdCase {
    const char *cwd;
    const char *flash, *flash2, *tmp;
};

TEST(StorageTable, RowsForVsd0AndVsd7)
{
    // The VSD comes from the last part of the working directory, so "/" is VSD 0 and a directory
    // ending in "7" is VSD 7. VSD 0 uses /data and /data2 themselves, while VSD 7 gets a numbered
    // directory below var/run/vsd. The temporary home carries the number in both cases.
    const VsdCase cases[] = {
        {"/", "/data", "/data2", "/tmp/vsd/0"},
        {"/data/var/run/vsd/7", "/data/var/run/vsd/7", "/data2/var/run/vsd/7", "/tmp/vsd/7"},
    };
    for (const VsdCase &c : cases) {
        SCOPED_TRACE(c.cwd);
        ts::test::run_in_sandbox([&](Sandbox &sb) {
            lay_clean_device(sb);
            // The second flash home is made one level deep, so without this parent the stat of its
            // row would fail for VSD 7. Below /data the parent comes with enter_dir, which lays
            // the working directory.
            ASSERT_TRUE(sb.lay_dir("/data2/var/run/vsd"));
            enter_dir(sb, c.cwd);
            ASSERT_EQ(init_fs_info(), 0);

            // The order matters: row k is compared with entry k, and the position is also the bit
            // number in the mask. No configuration file is laid here, so flash alone has support
            // 1.
            const std::vector<Row> expected = {
                {"flash2:", c.flash2, "disk", "rw", 0},
                {"flash:", c.flash, "disk", "rw", 1},
                {"sata0:", "/mnt/sata0", "disk", "rw", 0},
                {"sata1:", "/mnt/sata1", "disk", "rw", 0},
                {"usb0:", "/mnt/usb0", "disk", "rw", 0},
                {"usb1:", "/mnt/usb1", "disk", "rw", 0},
                {"sd0:", "/mnt/sd0", "disk", "rw", 0},
                {"tmp:", c.tmp, "disk", "rw", 0},
                {"install:", "/install", "disk", "rw", 0},
                {"storage:", "/mnt/storage", "disk", "rw", 0},
                {"nfs:", "/mnt/nfs", "disk", "rw", 0},
            };
            std::vector<Row> rows = rows_now();
            ASSERT_EQ(rows.size(), expected.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(rows[k].prefix, expected[k].prefix) << "row " << k;
                EXPECT_EQ(rows[k].mntp, expected[k].mntp) << "row " << k;
                EXPECT_EQ(rows[k].type, expected[k].type) << "row " << k;
                EXPECT_EQ(rows[k].flag, expected[k].flag) << "row " << k;
                EXPECT_EQ(rows[k].support, expected[k].support) << "row " << k;
                // Filling a row also creates its directory, so each mount path must exist even for
                // the kinds whose support is 0.
                struct stat st {};
                ASSERT_EQ(::stat(rows[k].mntp.c_str(), &st), 0) << rows[k].mntp;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << rows[k].mntp;
            }

            // The fixed working directory is the flash home; the process's
            // own working directory stays where it was.
            char fixed[64];
            ASSERT_NE(getpath_fixed(fixed, sizeof fixed), nullptr);
            EXPECT_STREQ(fixed, c.flash);
            char cwd[256];
            ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
            EXPECT_STREQ(cwd, c.cwd);
        });
    }
}

// The first list gives bits 1, 4 and 10, or 0x412; the second gives bits 1 and 6, or 0x42. If new
// bits were merely added to the old mask it would read 0x452, so the exact value shows that the
// old ones are dropped.
TEST(StorageTable, SecondCallResetsTheMaskAndRewritesTheRows)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        sb.lay_file(k_fallback, "usb0:nfs:\n");
        enter_dir(sb, "/");
        ASSERT_EQ(init_fs_info(), 0);
        EXPECT_EQ(fs_support, 0x412u);
        sb.lay_file(k_fallback, "sd0:\n");
        ASSERT_EQ(init_fs_info(), 0);
        EXPECT_EQ(fs_support, 0x42u);
        EXPECT_EQ(rows_now()[FS_LOCAL_USB0].support, 0);
        EXPECT_EQ(rows_now()[FS_LOCAL_SD0].support, 1);
    });
}

// A support list that cannot be read stops start-up before anything is
// touched.
TEST(StorageTable, UnreadableSupportListTouchesNothing)
{
    // The result is the negated errno of the step that failed. The message is a regular
    // expression, so that the source line number inside it can change without breaking the test.
    struct Case {
        const char *name;
        bool as_directory;
        int result;
        const char *message;
    };
    for (
        const Case &c :
        {Case{
             "no read permission", false, -EACCES,
             R"(<fs_read_firstline>:<\d+>\] fopen /etc/fsui_config/fsui_cli fail\(Permission denied\)\n)"},
         Case{
             "a directory", true, -EISDIR,
             R"(<fs_read_firstline>:<\d+>\] fgets /etc/fsui_config/fsui_cli failed\. Is a directory\.\n)"}}) {
        SCOPED_TRACE(c.name);
        ts::test::run_in_sandbox([&](Sandbox &sb) {
            lay_clean_device(sb);
            if (c.as_directory)
                ASSERT_TRUE(sb.lay_dir(k_fallback));
            else
                sb.lay_file(k_fallback, "usb0:\n", 0000);
            enter_dir(sb, "/");
            // Root passes over file modes, so mode 0000 refuses the file only after drop_root. The
            // call follows the set-up because mounting needs root. The directory case fails at the
            // read for root as well, so it keeps its user.
            if (!c.as_directory)
                ts::test::storage::drop_root();
            libfsui_set_dbglevel(1);
            // Starts at a value that neither case expects, so a call that never ran could not pass
            // for one that failed as it should.
            int result = 1;
            const std::string out = captured_stdout([&] { result = init_fs_info(); });
            EXPECT_EQ(result, c.result);
            const std::string head = R"(\[LIBFSUI\(1\) )";
            // regex_match covers the whole output, so exactly two messages may appear: first the
            // missing product id file, then the fallback file that cannot be read.
            EXPECT_TRUE(std::regex_match(
                out,
                std::regex(
                    head +
                    R"(<fs_find_cli_support>:<\d+>\] get pid fail\(No such file or directory\)\n)" +
                    head + c.message)))
                << out;
            EXPECT_EQ(fs_support, 0u);
            for (const Row &row : rows_now()) {
                EXPECT_EQ(row.prefix, "");
                EXPECT_EQ(row.mntp, "");
            }
            EXPECT_FALSE(ts::test::exists("/mnt/usb0"));
            // The buffer starts as "x", so a call that gave it back untouched would fail the
            // comparison with the empty string.
            char fixed[8] = "x";
            EXPECT_STREQ(getcwd_fixed(fixed, sizeof fixed), "");
        });
    }
}

// Failures after the mask: the rows filled before the failing step stay.
TEST(StorageTable, FailuresPartWayKeepWhatWasDone)
{
    // The three sandboxes fail later and later in start-up: at the homes of the VSD, at the fixed
    // working directory, and at the check of the process's own working directory.
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        sb.lay_file(k_fallback, "usb0:\n");
        // The last part of the path is read as the id -3. By then the mask is stored, flash plus
        // usb0 or 0x12, but the homes needed for the first rows are refused, so every row stays
        // blank.
        enter_dir(sb, "/vsd/-3");
        EXPECT_EQ(init_fs_info(), -1) << "a negative VSD id has no homes";
        EXPECT_EQ(fs_support, 0x12u);
        for (const Row &row : rows_now())
            EXPECT_EQ(row.prefix, "");
    });

    // Rows 0, 1 and 8 come before the fixed working directory and the
    // working-directory check; the rest after.
    auto expect_first_rows_only = [] {
        std::vector<Row> rows = rows_now();
        for (unsigned k = 0; k < FS_NUM; ++k) {
            const bool filled =
                k == FS_LOCAL_FLASH2 || k == FS_LOCAL_FLASH || k == FS_LOCAL_INSTALL;
            // An empty prefix marks a row that was not filled, since a filled one carries its name
            // there.
            EXPECT_EQ(rows[k].prefix.empty(), !filled) << "row " << k;
        }
    };
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        lay_clean_device(sb);
        // The tmpfs has to go first, as a directory cannot be removed while something is mounted
        // on it. With a plain file in its place the flash row is still filled, but using the path
        // as a directory fails with ENOTDIR.
        ASSERT_EQ(::umount("/data"), 0);
        sb.remove("/data");
        sb.lay_file("/data", "a file where the flash home should be\n");
        enter_dir(sb, "/");
        // Cleared so that the value checked below cannot be left over from the set-up.
        errno = 0;
        EXPECT_EQ(init_fs_info(), -1);
        EXPECT_EQ(errno, ENOTDIR);
        expect_first_rows_only();
        char fixed[8] = "x";
        EXPECT_STREQ(getcwd_fixed(fixed, sizeof fixed), "") << "the fixed directory is not set";
    });
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/gone");
        // Removing the directory the process stands in makes getcwd fail with ENOENT. The id
        // lookup takes that as VSD 0 and lets the first rows be filled; the later check of the
        // working directory does not, and start-up returns -1.
        ASSERT_EQ(::rmdir("/gone"), 0);
        errno = 0;
        EXPECT_EQ(init_fs_info(), -1) << "the working directory cannot be read";
        EXPECT_EQ(errno, ENOENT);
        expect_first_rows_only();
        EXPECT_EQ(rows_now()[FS_LOCAL_FLASH].mntp, "/data") << "an unreadable directory is VSD 0";
    });
}

TEST(StorageTable, MountDirectoryThatCannotBeMadeKeepsItsRow)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        // The read-only remount makes each mkdir below /mnt fail with EROFS, while /data, /data2
        // and /tmp/vsd stay writable. Such a failure is reported but does not stop start-up: the
        // row keeps its path and the result is 0.
        ASSERT_EQ(::mount(nullptr, "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        enter_dir(sb, "/");
        libfsui_set_dbglevel(1);
        int result = 1;
        const std::string out = captured_stdout([&] { result = init_fs_info(); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(rows_now()[FS_LOCAL_USB0].mntp, "/mnt/usb0");
        // A search and not a full match, since other lines surround this one: the missing product
        // id and the other directories below /mnt are reported too.
        EXPECT_TRUE(std::regex_search(
            out,
            std::regex(
                R"(\[LIBFSUI\(1\) <init_fs_info_array>:<\d+>\] mkdir /mnt/usb0 fail\(Read-only file system\)\n)")))
            << out;
    });
}

// Messages: errors from level 1, information from level 2, nothing at 0.
TEST(StorageTable, MessagesFollowTheDebugLevel)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        // The id has 16 letters and a line end. The message shows the first 15 characters, ending
        // in O, and the id is then left unused, so the fallback list gives the mask, printed as
        // "12" in hexadecimal without a prefix.
        sb.lay_file(k_pid_file, "ABCDEFGHIJKLMNOP\n");
        sb.lay_file(k_fallback, "usb0:\n");
        enter_dir(sb, "/");
        // Each use of head adds two groups, the level and the issuing function. In three messages
        // joined together these are groups 1 and 2, 3 and 4, 5 and 6.
        const std::string head = R"(\[LIBFSUI\((\d)\) <(\w+)>:<\d+>\] )";
        const std::string too_long = head + R"(pid too long\(ABCDEFGHIJKLMNO\)\n)";
        // Two line ends, because the list keeps the one read from the file and the message adds
        // its own.
        const std::string cli = head + R"(cli support: usb0:\n\n)";
        const std::string mask = head + R"(fs_support: 12\n)";

        libfsui_set_dbglevel(0);
        EXPECT_EQ(captured_stdout([] { init_fs_info(); }), "");

        libfsui_set_dbglevel(1);
        EXPECT_EQ(libfsui_debug_level, 1u);
        std::string out = captured_stdout([] { init_fs_info(); });
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, std::regex(too_long))) << out;
        EXPECT_EQ(m[1], "1");
        EXPECT_EQ(m[2], "fs_find_cli_support");

        // Level 7 prints the messages of levels 1 and 2 alike, so the setting is a threshold and
        // not an exact match.
        libfsui_set_dbglevel(7);
        out = captured_stdout([] { init_fs_info(); });
        ASSERT_TRUE(std::regex_match(out, m, std::regex(too_long + cli + mask))) << out;
        EXPECT_EQ(m[3], "2");
        EXPECT_EQ(m[4], "init_fs_info");
        EXPECT_EQ(m[5], "2");
        EXPECT_EQ(m[6], "set_fs_support");
    });
}

// Leads start-up through each reader in turn: the newer file is missing, the older one has no line
// for "p9", and the fallback is empty. None of these stops start-up, and the mask is left with
// flash alone.
TEST(StorageTable, ReaderMessagesNameTheirFiles)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        sb.lay_file(k_pid_file, "p9");
        sb.lay_file(k_pid_all, "p1:usb0:\n");
        sb.lay_file(k_fallback, "");
        enter_dir(sb, "/");
        libfsui_set_dbglevel(2);
        int result = 1;
        const std::string out = captured_stdout([&] { result = init_fs_info(); });
        EXPECT_EQ(result, 0) << "an empty fallback file is read as an empty list";
        EXPECT_EQ(fs_support, 0x2u);
        const std::string head = R"(\[LIBFSUI\((\d)\) <(\w+)>:<\d+>\] )";
        // Reaching the end of an empty file is not an error and sets no errno, hence the text
        // "Success". The message is issued at level 1 all the same.
        const std::regex expected(head + "file /etc/fsui_config/fsui_cli_pid_new not exist\n" +
                                  head +
                                  "file /etc/fsui_config/fsui_cli_pid_all not include p9:\n" +
                                  head + "fgets /etc/fsui_config/fsui_cli failed. Success.\n" +
                                  head + "cli support: \n" + head + "fs_support: 2\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, expected)) << out;
        const std::vector<std::pair<std::string, std::string>> issuers = {
            {"2", "fs_find_matchhead"},
            {"2", "fs_find_matchhead"},
            {"1", "fs_read_firstline"},
            {"2", "init_fs_info"},
            {"2", "set_fs_support"}};
        for (std::size_t i = 0; i < issuers.size(); ++i) {
            // Message i has its level in group 1 + 2i and its function in group 2 + 2i, so the
            // last one, i = 4, uses groups 9 and 10.
            EXPECT_EQ(m[1 + 2 * i], issuers[i].first) << "message " << i;
            EXPECT_EQ(m[2 + 2 * i], issuers[i].second) << "message " << i;
        }
    });
}

TEST(StorageTable, SupportQueries)
{
    // Before start-up every kind answers 0.
    for (unsigned k = 0; k < 64; ++k)
        EXPECT_EQ(cli_fs_support(k), 0) << k;
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        sb.lay_file(k_fallback, "usb1: sata1: sd0: storage:\n");
        enter_dir(sb, "/");
        ASSERT_EQ(init_fs_info(), 0);
        struct Case {
            unsigned idx;
            int supported;
        };
        // The FS_REMOTE_ and FS_SW kinds answer like the local kind of the same name: with usb1
        // listed and usb0 not, FS_REMOTE_USB1 gives 1 and FS_REMOTE_USB0 gives 0. Counts such as
        // FS_NUM, kinds without a keyword such as CFG_RUNNING, and numbers out of range give 0.
        const Case cases[] = {
            {FS_LOCAL_FLASH, 1},
            {FS_LOCAL_USB1, 1},
            {FS_LOCAL_USB0, 0},
            {FS_LOCAL_NFS, 0},
            {FS_NUM, 0},
            {CFG_RUNNING, 0},
            {FS_VIR_TFTP, 0},
            {FS_SW1M1_FLASH, 1},
            {FS_SW1M1_STORAGE, 1},
            {FS_REMOTE_FLASH2, 0},
            {FS_REMOTE_FLASH, 1},
            {FS_REMOTE_USB0, 0},
            {FS_REMOTE_USB1, 1},
            {FS_SW2M1_SATA1, 1},
            {FS_SW2M1_SATA0, 0},
            {FS_SW2M2_SD0, 1},
            {FS_SW2M2_STORAGE, 1},
            {FS_SW2M2_NUM, 0},
            {1000, 0},
            {0xffffffffu, 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(cli_fs_support(c.idx), c.supported) << "idx " << c.idx;
        EXPECT_EQ(get_fs_support(FS_NUM), 0);
        EXPECT_EQ(get_fs_support(FS_LOCAL_SD0), 1);
        // Either of the two disks is enough: sata1 alone here, sata0 alone in the next round, and
        // neither in the last. The usb query works the same way.
        EXPECT_EQ(cli_fs_support_local_sata(), 1);
        EXPECT_EQ(cli_fs_support_local_usb(), 1);
        EXPECT_EQ(cli_fs_support_local_sd(), 1);

        sb.lay_file(k_fallback, "usb0: sata0:\n");
        ASSERT_EQ(init_fs_info(), 0);
        EXPECT_EQ(cli_fs_support_local_sata(), 1);
        EXPECT_EQ(cli_fs_support_local_usb(), 1);
        EXPECT_EQ(cli_fs_support_local_sd(), 0);
        sb.lay_file(k_fallback, "nfs:\n");
        ASSERT_EQ(init_fs_info(), 0);
        EXPECT_EQ(cli_fs_support_local_sata(), 0);
        EXPECT_EQ(cli_fs_support_local_usb(), 0);
    });
}

// The '#' fill tells an untouched buffer from a written one. Index 0 writes "example", 7
// characters and the terminator, well within the 16 bytes. The last two calls have no check of
// their own: they pass when a null argument still lets the function return.
TEST(StorageTable, FileListExample)
{
    char name[16];
    std::memset(name, '#', sizeof name);
    unsigned long idx = 1;
    get_filelist(name, &idx);
    EXPECT_EQ(name[0], '#') << "a non-zero index leaves the buffer";
    idx = 0;
    get_filelist(name, &idx);
    EXPECT_STREQ(name, "example");
    get_filelist(nullptr, &idx);
    get_filelist(name, nullptr);
}

}  // namespace
