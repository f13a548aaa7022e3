// The stand-in system log hands every formatted message to the observer, and
// its time text always fits the buffer it is given.
#include <gtest/gtest.h>

#include <kxplatform/kx_syslog.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Logged {
    int level;
    std::string module, level_name, text;
};

// The context is the address of the test's vector. A std::string built from a null pointer is
// undefined behaviour, so the null module and level name of the second message must reach this
// observer as empty strings.
void collect(void *context, int level, const char *module, const char *level_name, const char *text)
{
    static_cast<std::vector<Logged> *>(context)->push_back({level, module, level_name, text});
}

TEST(SystemLog, ObserverReceivesFormattedMessagesUntilRemoved)
{
    std::vector<Logged> seen;
    kx_syslog_set_observer(collect, &seen);
    printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", LOG_TYPE_DEBUG, "tech collect %s %d.\r\n", "dir",
                      42);
    printk_syslog_ext(3, nullptr, nullptr, LOG_TYPE_SYSLOG, "plain");
    // Removed while seen is still alive; the next message must leave the count at two.
    kx_syslog_set_observer(nullptr, nullptr);
    printk_syslog_ext(7, "M", "DEBUG", LOG_TYPE_DEBUG, "not seen");

    // An assertion that ends the test, since the indexing below needs both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, 7);
    EXPECT_EQ(seen[0].module, "UNKNOW_MODULE");
    EXPECT_EQ(seen[0].level_name, "DEBUG");
    EXPECT_EQ(seen[0].text, "tech collect dir 42.\r\n");
    EXPECT_EQ(seen[1].module, "");
    EXPECT_EQ(seen[1].text, "plain");
}

TEST(SystemLog, CurrentTimeIsTerminatedAndShorterThanItsBuffer)
{
    char buf[512];
    std::memset(buf, 0, sizeof buf);
    syslog_get_current_time(buf, sizeof buf, 2);
    // "YYYY-MM-DD hh:mm:ss "
    ASSERT_EQ(std::strlen(buf), 20u);
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(buf[10], ' ');
    EXPECT_EQ(buf[13], ':');
    EXPECT_EQ(buf[19], ' ');

    // The full text is 20 characters, so 21 just holds it with its terminator and 20 is one short;
    // size 1 has room for the terminator alone.
    for (int size : {1, 2, 8, 20, 21}) {
        SCOPED_TRACE(size);
        char small[32];
        // The fill makes small[size] a sentinel, in bounds because the largest size, 21, is below
        // 32.
        std::memset(small, 'x', sizeof small);
        syslog_get_current_time(small, size, 2);
        EXPECT_LT(std::strlen(small), static_cast<std::size_t>(size));
        EXPECT_EQ(small[size], 'x') << "nothing written past the buffer";
    }
    // With size 0 even a terminator would be one byte too many.
    char untouched = 'x';
    syslog_get_current_time(&untouched, 0, 2);
    EXPECT_EQ(untouched, 'x');
    syslog_get_current_time(nullptr, 16, 2);
}

}  // namespace
