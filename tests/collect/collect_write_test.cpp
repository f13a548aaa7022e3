// The collection write: the day's directories and files, rotation at the
// size limit, cut texts, a change of day, and files that an earlier process
// or an attacker left behind.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "collect_fixture.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::file_size;
using ts::test::read_file;
using ts::test::collect::in_private_tmp;
using ts::test::collect::listed_dirs;
using ts::test::collect::log_text;
using ts::test::collect::numbered_file;
using ts::test::collect::start;
using ts::test::collect::today;

bool is_dir(const std::string &path)
{
    // lstat() does not follow links, so a link to a directory does not count as one.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CollectWrite, FirstTextOfTheDayBuildsTheModuleDirectory)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        tech_collect_dump("hello %d\n", 42);
        const std::string day = "/tmp/exper_collect/" + today();
        for (const std::string &dir : {day, day + "/pkg", day + "/pkg/mod"})
            EXPECT_TRUE(is_dir(dir)) << dir;
        EXPECT_EQ(read_file(day + "/pkg/mod/1.txt").value_or("missing"), "hello 42\n");
        const tech_info_file_t &st = g_tech_exper_collect;
        EXPECT_EQ(st.file_num, 1);
        EXPECT_EQ(st.file_seq, 1);
        EXPECT_EQ(st.file_dir_date, today());
        EXPECT_EQ(st.file_dir, day + "/pkg/mod");
        EXPECT_EQ(listed_dirs(), std::vector<std::string>{day + "/pkg/mod"});
        std::string log = log_text();
        // The directory date is still empty before the first text, and that mismatch with today is
        // what sets up the day.
        EXPECT_NE(log.find("cur tm date is " + today() + ", file dir date is . \r\n"),
                  std::string::npos);
        EXPECT_NE(log.find("create dir " + day + " success.\r\n"), std::string::npos);
        EXPECT_NE(log.find("dump new file is " + day + "/pkg/mod/1.txt.\r\n"), std::string::npos);
        EXPECT_EQ(log.find("/tmp/mng/tech_support/.tech_exper_root_dir"), std::string::npos)
            << "the space check succeeded without a record of its scratch file";
        EXPECT_TRUE(ts::test::collect::scratch_files().empty()) << "scratch removed";
    });
}

TEST(CollectWrite, RotatesOnceTheFileHasReachedTheLimit)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        tech_collect_dump("first\n");
        const std::string one = numbered_file(1);
        // Sets the size one byte below the limit without writing that much text.
        ASSERT_EQ(::truncate(one.c_str(), 99999), 0);

        tech_collect_dump("%s", "still one\n");
        // The size is checked before the write and not against the sum, so a 10-byte text takes
        // the file from 99999 to 100009 bytes.
        EXPECT_EQ(file_size(one), 99999 + 10) << "below the limit: appended whole";
        EXPECT_EQ(g_tech_exper_collect.file_seq, 1);
        // Cuts the file back from 100009 to exactly the limit, the smallest size that rotates.
        ASSERT_EQ(::truncate(one.c_str(), 100000), 0);

        tech_collect_dump("two\n");
        EXPECT_EQ(file_size(one), 100000) << "at the limit: the next file";
        EXPECT_EQ(read_file(numbered_file(2)).value_or("missing"), "two\n");
        EXPECT_EQ(g_tech_exper_collect.file_seq, 2);
        EXPECT_NE(log_text().find("dump new file is " + numbered_file(2) + ".\r\n"),
                  std::string::npos);
    });
}

TEST(CollectWrite, TextsAreCutAt511Bytes)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        // Through a pointer, as a C caller without format checks would.
        void (*dump)(const char *, ...) = tech_collect_dump;
        // The date staying empty shows that the call returns before any day directory is set up.
        dump(nullptr);
        EXPECT_STREQ(g_tech_exper_collect.file_dir_date, "") << "a null format does nothing";

        const char *nothing = "";
        // An empty text still goes through the day set-up but adds no bytes, so 1.txt has size 0
        // after both calls.
        dump(nothing);
        tech_collect_dump("%s", "");
        EXPECT_EQ(file_size(numbered_file(1)), 0);
        const std::string long_text(600, 'x');
        tech_collect_dump("%s", long_text.c_str());
        // 510 characters plus the bar make exactly 511 bytes, so this text must survive whole,
        // while the 600-byte one before it loses 89.
        tech_collect_dump("%s|", std::string(510, 'y').c_str());
        EXPECT_EQ(read_file(numbered_file(1)).value_or(""),
                  std::string(511, 'x') + std::string(510, 'y') + "|");
    });
}

// Each process starts its numbering again and takes over the files of an
// earlier one: the first text goes to 1.txt whatever its size.
TEST(CollectWrite, LaterProcessOfTheDayAppendsToTheFirstFile)
{
    // 6 is the length of "first\n", so that file keeps its content; 150000 is already past the
    // rotation limit.
    for (long long earlier_size : {6LL, 150000LL}) {
        in_private_tmp([&](ts::test::Sandbox &) {
            // The child gets its own copy of the collection state, so the parent still starts with
            // fresh numbering and meets nothing but the files left behind.
            pid_t earlier = ::fork();
            ASSERT_GE(earlier, 0);
            if (earlier == 0) {
                start("pkg/mod");
                tech_collect_dump("first\n");
                ::_exit(g_tech_exper_collect.file_seq == 1 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // Built by hand because the parent has not started collection yet, so numbered_file()
            // has no module directory to work from.
            const std::string one = "/tmp/exper_collect/" + today() + "/pkg/mod/1.txt";
            ASSERT_EQ(::truncate(one.c_str(), earlier_size), 0);

            start("pkg/mod");
            tech_collect_dump("A");
            EXPECT_EQ(file_size(one), earlier_size + 1);
            tech_collect_dump("B");
            // The limit counts again from the second text. With 6 bytes, "A" makes 7 and "B" joins
            // it in 1.txt, giving 8; with 150000, "A" makes 150001 and "B" opens 2.txt.
            bool full = earlier_size + 1 >= 100000;
            EXPECT_EQ(file_size(one), earlier_size + (full ? 1 : 2)) << earlier_size;
            EXPECT_EQ(exists(numbered_file(2)), full) << earlier_size;
        });
    }
}

TEST(CollectWrite, RemovedRootDropsTextsUntilItIsBack)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        // rmdir() succeeds on an empty directory alone, so this also shows that start() creates
        // the root but puts neither a day directory nor the log inside it.
        ASSERT_EQ(::rmdir("/tmp/exper_collect"), 0);
        const std::string day = "/tmp/exper_collect/" + today();
        for (int i = 0; i < 2; ++i) {
            tech_collect_dump("lost\n");
            // The date must stay empty after a failure. If today's date were kept, the next call
            // would take the day as set up and not try to create the directories again.
            EXPECT_STREQ(g_tech_exper_collect.file_dir_date, "");
            EXPECT_EQ(g_tech_exper_collect.file_num, 0);
        }
        std::string log = log_text();
        std::string record = "create " + day + " dir fail.\r\n";
        std::size_t first = log.find(record);
        EXPECT_NE(first, std::string::npos);
        EXPECT_NE(log.find(record, first + 1), std::string::npos) << "each call tries again";
        EXPECT_NE(log.find("collect file dir: " + day + ".\r\n"), std::string::npos)
            << "the state dump follows the failure";

        // Putting the root back is enough; the same process recovers without another start().
        ASSERT_EQ(::mkdir("/tmp/exper_collect", 0755), 0);
        tech_collect_dump("kept\n");
        EXPECT_EQ(read_file(day + "/pkg/mod/1.txt").value_or("missing"), "kept\n");
    });
}

// A date that differs from the directory's, later or earlier, is a new day:
// the module directory of today is listed again and numbering starts over.
TEST(CollectWrite, ClockSetBackStartsTheDayAgain)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        tech_collect_dump("a");
        tech_collect_dump("b");
        const std::string dir = g_tech_exper_collect.file_dir;
        // A date later than today stands for a clock that was set back. The sequence of 5 is there
        // so that a return to 1 proves the numbering was reset.
        std::strcpy(g_tech_exper_collect.file_dir_date, "20991231");
        g_tech_exper_collect.file_seq = 5;

        tech_collect_dump("c");
        EXPECT_EQ(g_tech_exper_collect.file_dir_date, today());
        EXPECT_EQ(g_tech_exper_collect.file_seq, 1);
        // The list is not checked for duplicates, so the same directory appears once for each day
        // start.
        EXPECT_EQ(listed_dirs(), (std::vector<std::string>{dir, dir}));
        // Numbering restarts at 1.txt, but the file is appended to, so the earlier "ab" is kept.
        EXPECT_EQ(read_file(dir + "/1.txt").value_or(""), "abc");
        EXPECT_NE(
            log_text().find("cur tm date is " + today() + ", file dir date is 20991231. \r\n"),
            std::string::npos);
    });
}

// Seven dates seen by one process: the oldest entry goes, and since every
// entry names today's directory, its files stay.
TEST(CollectWrite, SeventhDayDropsTheOldestEntry)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        std::string expected;
        for (int day = 1; day <= 7; ++day) {
            // The first round uses the real empty date. Rounds 2 to 7 plant 20000102 to 20000107,
            // none of which is today, so each text starts a new day.
            if (day > 1)
                std::snprintf(g_tech_exper_collect.file_dir_date,
                              sizeof g_tech_exper_collect.file_dir_date, "2000010%d", day);
            tech_collect_dump("day %d\n", day);
            expected += "day " + std::to_string(day) + "\n";
            // The count follows the day up to 6; on the seventh, one entry is added and the oldest
            // leaves, so it stays at 6.
            EXPECT_EQ(g_tech_exper_collect.file_num, std::min(day, 6)) << day;
        }
        EXPECT_EQ(listed_dirs().size(), 6u);
        // All seven lines in one file show that dropping an entry did not delete the directory
        // that the remaining entries still name.
        EXPECT_EQ(read_file(numbered_file(1)).value_or("missing"), expected);
    });
}

// Files below the temporary root are never opened through a planted link.
TEST(CollectWrite, PlantedLinkIsNotFollowed)
{
    in_private_tmp([](ts::test::Sandbox &sb) {
        sb.lay_file("/tmp/victim", "keep");
        start("pkg/mod");
        const std::string dir = "/tmp/exper_collect/" + today() + "/pkg/mod";
        // The directory is laid out before the first text so that the link already occupies the
        // name 1.txt when the collection comes to open it.
        ASSERT_TRUE(sb.lay_dir(dir));
        ASSERT_EQ(::symlink("/tmp/victim", (dir + "/1.txt").c_str()), 0);

        tech_collect_dump("one\n");
        EXPECT_NE(log_text().find("open dump file " + dir + "/1.txt fail.\r\n"), std::string::npos);
        // The refused open loses "one" but still uses up number 1, so the next text goes to 2.txt
        // and is not stuck on the link.
        tech_collect_dump("two\n");
        EXPECT_EQ(read_file(dir + "/2.txt").value_or("missing"), "two\n");

        std::string log_path = g_tech_exper_collect.log_path;
        ASSERT_EQ(::unlink(log_path.c_str()), 0);
        ASSERT_EQ(::symlink("/tmp/victim", log_path.c_str()), 0);
        // A log path that has become a link must not stop the texts themselves: "three" still
        // joins "two" in 2.txt, and the link's target keeps its content.
        tech_collect_dump("three\n");
        EXPECT_EQ(read_file(dir + "/2.txt").value_or("missing"), "two\nthree\n");
        EXPECT_EQ(read_file("/tmp/victim").value_or(""), "keep");
    });
}

// Paths are refused, never cut, where the module directory or its numbered
// file would not fit the 256-byte path fields.
TEST(CollectWrite, PathsTooLongForTheirFieldsDropTheText)
{
    struct Case {
        std::size_t root_len;
        const char *record_head;
        const char *record_tail;
    };
    // With the package part of 20 characters the module directory is the
    // root's length plus 48.
    for (Case c : {Case{208, "create dir ", " fail.\r\n"},
                   Case{202, "open dump file ", "/1.txt fail.\r\n"}}) {
        in_private_tmp([&](ts::test::Sandbox &sb) {
            // "/tmp/" takes 5 characters, so the single component below it makes up the rest of
            // root_len.
            const std::string root = "/tmp/" + std::string(c.root_len - 5, 'd');
            ASSERT_TRUE(sb.lay_dir(root));
            // Must be set before start(), which has to find this root, and it stays in place until
            // the end of the body.
            ts::test::ScopedEnv env("TMPDIR", root);
            start(std::string(20, 'p') + "/mod");
            ASSERT_TRUE(g_tech_exper_collect.init_flag);
            tech_collect_dump("text\n");
            const std::string dir =
                root + "/exper_collect/" + today() + "/" + std::string(20, 'p') + "/mod";
            EXPECT_NE(log_text().find(c.record_head + dir + c.record_tail), std::string::npos)
                << log_text();
            // Unlike the open refused at a planted link, a path that does not fit uses up no file
            // number.
            EXPECT_EQ(g_tech_exper_collect.file_seq, 0);
            EXPECT_FALSE(exists(dir + "/1.txt"));
        });
    }
}

}  // namespace
