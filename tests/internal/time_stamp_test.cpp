// The 16-character stamp that begins every diagnostic record.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "internal/time_stamp.h"
#include "test_files.h"

namespace {

class UtcZone : public ::testing::Test {
protected:
    void SetUp() override { ::tzset(); }
    ts::test::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(UtcZone, KnownTimes)
{
    struct {
        std::time_t t;
        const char *stamp;
    } const cases[] = {
        {1709993107, "Mar  9 14:05:07 "},  // a one-digit day is space-padded
        {946684799, "Dec 31 23:59:59 "},
        {0, "Jan  1 00:00:00 "},
        {1633856881, "Oct 10 09:08:01 "},  // the clock is zero-padded
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        char out[ts::k_time_stamp_len + 1];
        ASSERT_TRUE(ts::time_stamp(c.t, out));
        EXPECT_EQ(std::string(out), c.stamp);
    }
}

TEST_F(UtcZone, AgreesWithCtimeFromItsFifthCharacter)
{
    // Every day of a leap year at a varying time of day.
    for (std::time_t t = 1704067200; t < 1704067200 + 366 * 86400; t += 86400 + 3607) {
        char text[32] = {};
        ASSERT_NE(::ctime_r(&t, text), nullptr);
        char out[ts::k_time_stamp_len + 1];
        ASSERT_TRUE(ts::time_stamp(t, out));
        ASSERT_EQ(std::string(out), std::string(text + 4, 16)) << t;
    }
}

}  // namespace
