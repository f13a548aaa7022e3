// How the space check reads df output, with a stand-in df first on PATH that
// prints a chosen text: missing lines and fields, numbers at the limits.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "collect/collect_internal.h"
#include "collect_fixture.h"
#include "test_files.h"

namespace {

// Runs space_check with a script in place of df and compares its result and last log record with a
// table. The script prints a file that the loop rewrites for each case, so PATH and the start-up
// are set once per test. A second test has the script echo its first argument, which shows what
// path df was asked about and how its line is logged.
struct OutputCase {
    const char *output;
    int result;
    const char *record;  // the last record of the check, empty for none
};

TEST(SpaceCheckOutput, ReadsTheSecondLineOfDf)
{
    ts::test::TempDir tmp;
    ts::test::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string bin = tmp / "bin";
    const std::string output = tmp / "df-output";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(bin + "/df", "#!/bin/sh\ncat '" + output + "'\n", 0755));
    ts::test::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    ts::test::collect::start("mod");

    // The limits are inclusive: 5000 available and 70% pass, 4999 and 71% fail. Text without a
    // number counts as 0, so "-%" passes as use while "abc" fails as available space. The wrapped
    // line has one field, which decode_df_line accepts without writing its outputs, and the
    // available space then reads as 0.
    const OutputCase cases[] = {
        {"", -1, "get syscmd first line err.\r\n"},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", -1,
         "get syscmd second line err.\r\n"},
        {"fs 100 10 6000 8% /m\n", -1, "get syscmd second line err.\r\n"},
        {"H\nfs 100 10 6000 8% /m\n", 0, ""},
        {"H\nfs 100 10 5000 70% /m\n", 0, ""},
        {"H\nfs 100 10 4999 8% /m\n", -1, "dir available left 4999.\r\n"},
        {"H\nfs 100 10 99999999999999 8% /m\n", 0, ""},
        {"H\nfs 100 10 6000 100% /m\n", -1, "dir space has use 100% > 70%.\r\n"},
        {"H\nfs 100 10 6000 71% /m\n", -1, "dir space has use 71% > 70%.\r\n"},
        {"H\nfs 100 10 6000 -% /m\n", 0, ""},
        {"H\nfs 100 10 -\n", -1, "the five param null err.\r\n"},
        {"H\nfs 100 10\n", -1, "the four param null err.\r\n"},
        // A long file-system name moves the numbers to a third line.
        {"H\na-very-long-file-system-name\n 100 10 6000 8% /m\n", -1, "dir available left 0.\r\n"},
        {"H\nfs 100 10 abc 8% /m\n", -1, "dir available left 0.\r\n"},
    };
    for (const OutputCase &c : cases) {
        ASSERT_TRUE(ts::test::write_file(output, c.output));
        ASSERT_EQ(::truncate(g_tech_exper_collect.log_path, 0), 0);
        EXPECT_EQ(ts::collect::space_check(g_tech_exper_collect), c.result) << c.output;
        std::string log = ts::test::collect::log_text();
        // A check that passes may still log the line it read, so only error records are ruled out.
        if (*c.record != '\0')
            EXPECT_TRUE(log.ends_with(c.record)) << c.output << "\n" << log;
        else
            EXPECT_EQ(log.find(" err"), std::string::npos) << log;
        EXPECT_TRUE(ts::test::collect::scratch_files(tmp.path()).empty())
            << "scratch file left behind";
    }
}

TEST(SpaceCheckOutput, ShowsTheSecondLineInTheLog)
{
    ts::test::TempDir tmp;
    ts::test::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string bin = tmp / "bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_TRUE(
        ts::test::write_file(bin + "/df", "#!/bin/sh\necho H; echo \"fs 1 2 6000 8% $1\"\n", 0755));
    ts::test::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    ts::test::collect::start("mod");
    EXPECT_EQ(ts::collect::space_check(g_tech_exper_collect), 0);
    // echo ends the line with a newline, which stays in the record ahead of its own ".\r\n".
    EXPECT_NE(ts::test::collect::log_text().find("the second line content is fs 1 2 6000 8% " +
                                                 tmp.path() + "/exper_collect\n.\r\n"),
              std::string::npos)
        << ts::test::collect::log_text();
}

}  // namespace
