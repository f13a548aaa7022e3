// Retention: when a seventh module directory is listed, the oldest entry goes
// and takes its numbered files and the directories that became empty, but
// nothing else and nothing that a remaining entry still needs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "collect_fixture.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::collect::in_private_tmp;
using ts::test::collect::list_dir;
using ts::test::collect::listed_dirs;
using ts::test::collect::start;

// Fills the list of module directories with six entries, then writes one text under a new day so
// that a seventh entry pushes out the first. Each case lays files and links below the oldest
// directory beforehand and names the paths that must be gone or kept afterwards. The body shared
// by the cases also checks the list itself, the new text and a victim file outside the collection
// root.
const std::string k_root = "/tmp/exper_collect";
const std::string k_oldest = k_root + "/20240101/pkg/mod";

struct RetentionCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *what;
    std::vector<std::string> files;                          // laid below the root
    std::vector<std::pair<std::string, std::string>> links;  // link below the root -> target
    // The entry after the oldest names the same directory.
    bool listed_twice;
    std::vector<std::string> gone;  // below the root
    std::vector<std::string> kept;  // below the root, or absolute
};

void PrintTo(const RetentionCase &c, std::ostream *os)
{
    *os << '"' << c.what << '"';
}

class Retention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(Retention, DropsTheOldestModuleDirectory)
{
    const RetentionCase c = GetParam();
    in_private_tmp([&](ts::test::Sandbox &sb) {
        sb.lay_file("/tmp/victim/1.txt", "keep");
        for (const std::string &file : c.files)
            sb.lay_file(k_root + "/" + file, "old text\n");
        for (const auto &[link, target] : c.links) {
            // symlink creates no parent directories, so the part of the link's path before its
            // last slash is laid first.
            ASSERT_TRUE(sb.lay_dir(k_root + "/" + link.substr(0, link.rfind('/'))));
            ASSERT_EQ(::symlink(target.c_str(), (k_root + "/" + link).c_str()), 0) << link;
        }
        start("pkg/mod");
        // The entries go in after start, because a start-up empties the list. Day 1, day 2 (or day
        // 1 again) and days 3 to 6 make six.
        list_dir(k_oldest);
        list_dir(c.listed_twice ? k_oldest : k_root + "/20240102/pkg/mod");
        for (int day = 3; day <= 6; ++day)
            list_dir(k_root + "/2024010" + std::to_string(day) + "/pkg/mod");
        // Makes the last listed day the current one. Today's date differs from it, so the next
        // text opens a new day and lists a seventh directory.
        std::strcpy(g_tech_exper_collect.file_dir_date, "20240106");

        tech_collect_dump("today\n");
        EXPECT_EQ(g_tech_exper_collect.file_num, 6);
        std::vector<std::string> dirs = listed_dirs();
        // Fatal on a mismatch, since front() and back() on an empty vector are undefined.
        ASSERT_EQ(dirs.size(), 6u);
        // The first entry is dropped and the second moves up. When both name the same directory,
        // that path is still at the front, which is why its files have to stay.
        EXPECT_EQ(dirs.front(), c.listed_twice ? k_oldest : k_root + "/20240102/pkg/mod");
        EXPECT_EQ(dirs.back(), g_tech_exper_collect.file_dir);
        for (const std::string &path : c.gone)
            EXPECT_FALSE(exists(k_root + "/" + path)) << path;
        for (const std::string &path : c.kept)
            EXPECT_TRUE(exists(path[0] == '/' ? path : k_root + "/" + path)) << path;
        EXPECT_EQ(ts::test::read_file("/tmp/victim/1.txt").value_or(""), "keep");
        // The sequence stands at 0 after start, so the first text of the new day goes to 1.txt.
        EXPECT_EQ(ts::test::read_file(ts::test::collect::numbered_file(1)).value_or(""), "today\n");
    });
}

// Numbered files count from 1 without leading zeros: 1.txt and 10.txt go, while 0.txt, 01.txt and
// 1.txt.bak stay. In the links case 2.txt goes although 1.txt and 3.txt are links, so a link is
// passed over without ending the clean-up, and the links left behind keep the directory. The
// parent case shows the climb stopping at pkg, which still holds other.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retention,
    ::testing::Values(RetentionCase{"NumberedFilesAndEmptyParentsGo",
                                    {"20240101/pkg/mod/1.txt", "20240101/pkg/mod/2.txt",
                                     "20240101/pkg/mod/10.txt"},
                                    {},
                                    false,
                                    {"20240101"},
                                    {}},
                      RetentionCase{"OtherFilesStayAndKeepTheirDirectory",
                                    {"20240101/pkg/mod/1.txt", "20240101/pkg/mod/notes.log",
                                     "20240101/pkg/mod/0.txt", "20240101/pkg/mod/01.txt",
                                     "20240101/pkg/mod/1.txt.bak"},
                                    {},
                                    false,
                                    {"20240101/pkg/mod/1.txt"},
                                    {"20240101/pkg/mod/notes.log", "20240101/pkg/mod/0.txt",
                                     "20240101/pkg/mod/01.txt", "20240101/pkg/mod/1.txt.bak"}},
                      RetentionCase{"ParentsOfOtherModulesStay",
                                    {"20240101/pkg/mod/1.txt", "20240101/pkg/other/1.txt"},
                                    {},
                                    false,
                                    {"20240101/pkg/mod"},
                                    {"20240101/pkg/other/1.txt"}},
                      RetentionCase{"DirectoryListedTwiceIsKept",
                                    {"20240101/pkg/mod/1.txt"},
                                    {},
                                    true,
                                    {},
                                    {"20240101/pkg/mod/1.txt"}},
                      RetentionCase{"LinksAreNotFollowed",
                                    {"20240101/pkg/mod/2.txt"},
                                    {{"20240101/pkg/mod/1.txt", "/tmp/victim/1.txt"},
                                     {"20240101/pkg/mod/3.txt", "/tmp/victim"}},
                                    false,
                                    {"20240101/pkg/mod/2.txt"},
                                    {"20240101/pkg/mod/1.txt", "20240101/pkg/mod/3.txt"}},
                      RetentionCase{"LinkedModuleDirectoryIsNotEntered",
                                    {},
                                    {{"20240101/pkg/mod", "/tmp/victim"}},
                                    false,
                                    {},
                                    {"20240101/pkg/mod", "/tmp/victim/1.txt"}},
                      RetentionCase{"MissingDirectoryIsHarmless", {}, {}, false, {"20240101"}, {}}),
    [](const ::testing::TestParamInfo<RetentionCase> &param) { return param.param.what; });

}  // namespace
