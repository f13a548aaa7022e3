// Field extraction from one line of df output, for any line.
#include <cstring>
#include <string>

#include "collect/collect_internal.h"
#include "collect_fixture.h"
#include "test_files.h"

namespace {

// Feeds single lines to decode_df_line and compares its return value, its two output buffers and
// its log record with a table. Each case starts with an emptied log and with both buffers set to
// "keep", so a field that was not written shows up as such. A second test passes null for the line
// and for both outputs in turn.
struct LineCase {
    std::string line;
    int result;
    const char *four;  // what the outputs hold afterwards ("keep": untouched)
    const char *five;
    const char *record;  // expected in the diagnostic log, or empty
};

TEST(DecodeLine, TakesTheFourthAndFifthFields)
{
    ts::test::TempDir tmp;
    ts::test::ScopedEnv env("TMPDIR", tmp.path());
    ts::test::collect::start("mod");
    const std::string long_field(300, 'y');
    // 505 x's and " 1 2 3" make exactly 511 characters, so the " 4" is cut off and the fifth field
    // counts as missing. With 600 x's only one field is left, which is no error.
    const LineCase cases[] = {
        {"tmpfs 8192 0 8192 0% /tmp/x\n", 0, "8192", "0%", ""},
        {"   fs   1  2    3   4%   /m", 0, "3", "4%", ""},
        {"fs\t1 2 3 4 5 6", 0, "4", "5", ""},  // a tab is part of a field
        {"fs 1 2 3 4%\n", 0, "3", "4%\n", ""},
        {"fs 1 2 3 4% /m extra fields", 0, "3", "4%", ""},
        {"fs 1 2 3", -1, "3", "keep", "the five param null err.\r\n"},
        {"fs 1 2 3   ", -1, "3", "keep", "the five param null err.\r\n"},
        {"fs 1 2", -1, "keep", "keep", "the four param null err.\r\n"},
        {"fs 1", 0, "keep", "keep", ""},
        {"", 0, "keep", "keep", ""},
        {"      ", 0, "keep", "keep", ""},
        {"fs 1 2 " + long_field + " 5%", 0, "", "5%", ""},
        // Only the first 511 characters are looked at.
        {std::string(600, 'x') + " 1 2 3 4", 0, "keep", "keep", ""},
        {std::string(505, 'x') + " 1 2 3 4", -1, "3", "keep", "the five param null err.\r\n"},
    };
    for (const LineCase &c : cases) {
        ASSERT_EQ(::truncate(g_tech_exper_collect.log_path, 0), 0);
        char four[256] = "keep";
        char five[256] = "keep";
        EXPECT_EQ(ts::collect::decode_df_line(g_tech_exper_collect, c.line.c_str(), four, five),
                  c.result)
            << c.line;
        // An empty four stands for the 300-character field, of which 255 characters fit beside the
        // terminator in a 256-byte buffer.
        std::string expected_four = *c.four == '\0' ? long_field.substr(0, 255) : c.four;
        EXPECT_EQ(four, expected_four) << c.line;
        EXPECT_STREQ(five, c.five) << c.line;
        std::string log = ts::test::collect::log_text();
        // Records begin with a time text, so only their end is compared.
        if (*c.record == '\0')
            EXPECT_EQ(log, "") << c.line;
        else
            EXPECT_TRUE(log.ends_with(c.record)) << c.line << ": " << log;
    }
}

TEST(DecodeLine, NullArgumentsFail)
{
    char four[256] = {};
    char five[256] = {};
    EXPECT_EQ(ts::collect::decode_df_line(g_tech_exper_collect, nullptr, four, five), -1);
    EXPECT_EQ(ts::collect::decode_df_line(g_tech_exper_collect, "fs 1 2 3 4", nullptr, five), -1);
    EXPECT_EQ(ts::collect::decode_df_line(g_tech_exper_collect, "fs 1 2 3 4", four, nullptr), -1);
    EXPECT_STREQ(five, "");
}

}  // namespace
