// The collection diagnostic log: record layout, the size cap, and a log path
// that is a planted link.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "collect/collect_internal.h"
#include "collect_fixture.h"
#include "test_files.h"

namespace {

using ts::test::collect::log_text;
using ts::test::collect::start;

class CollectLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        start("pkg/mod");
        ASSERT_TRUE(g_tech_exper_collect.init_flag);
        path_ = g_tech_exper_collect.log_path;
    }

    // Declaration order matters: TMPDIR takes its value from tmp_, and both exist before SetUp()
    // calls start(). Destruction runs in reverse, so env_ goes before the directory it names.
    ts::test::TempDir tmp_;
    ts::test::ScopedEnv env_{"TMPDIR", tmp_.path()};
    std::string path_;
};

TEST_F(CollectLog, RecordIsTimeTextAndMessageCutTo511)
{
    // Drops what start-up logged, so the whole file can be matched against one record.
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ts::collect::record(g_tech_exper_collect, "value %d\r\n", 7);
    EXPECT_TRUE(
        std::regex_match(log_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d value 7\r\n)")))
        << log_text();

    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    ts::collect::record(g_tech_exper_collect, "%s", std::string(600, 'm').c_str());
    std::string log = log_text();
    // The cap covers the whole record: 20 bytes of date, time and space leave 491 of the 600
    // message bytes.
    ASSERT_EQ(log.size(), 511u);
    EXPECT_EQ(log.substr(20), std::string(491, 'm'));
}

TEST_F(CollectLog, EmptiedOnceItHasReached50001Bytes)
{
    struct Case {
        off_t before;
        bool emptied;
    };
    for (Case c : {Case{50000, false}, Case{50001, true}, Case{80000, true}}) {
        // Truncating upwards fills the file with zero bytes, which sets the size without writing
        // records.
        ASSERT_EQ(::truncate(path_.c_str(), c.before), 0);
        ts::collect::record(g_tech_exper_collect, "next\r\n");
        std::string log = log_text();
        // A record here is 26 bytes, 20 of time stamp and 6 of "next\r\n". From 50000 the log
        // grows to 50026; from 50001 it is emptied first and ends at 26.
        EXPECT_EQ(log.size(), (c.emptied ? 0 : static_cast<std::size_t>(c.before)) + 26)
            << c.before;
        EXPECT_TRUE(log.ends_with(" next\r\n")) << c.before;
    }
}

TEST_F(CollectLog, PlantedLinkIsNotFollowed)
{
    const std::string victim = tmp_ / "victim";
    // At 60000 bytes the target is past the cap, so following the link would show as an emptied
    // file as well as an appended one.
    ASSERT_TRUE(ts::test::write_file(victim, std::string(60000, 'v')));
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
    ts::collect::record(g_tech_exper_collect, "through the link\r\n");
    EXPECT_EQ(ts::test::file_size(victim), 60000) << "neither emptied nor appended to";
}

}  // namespace
