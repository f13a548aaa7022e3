// A chunk never grows past the count its reader can report: the public
// reader's bound is INT_MAX, shown here with a small one.
#include "mount/mount_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct LimitCase {
    std::string input;
    int end_given;         // 1: count line feeds as stops
    const char *expected;  // nullptr: the chunk is given up
};

TEST(ChunkLimit, ChunksUpToTheBoundComeBackLongerOnesAreGivenUp)
{
    constexpr std::size_t k_bound = 10;
    const LimitCase cases[] = {
        {"123456789\n", 1, "123456789\n"},  // 10 with its line feed
        {"1234567890", 1, "1234567890"},    // 10, then the end of the stream
        {"1234567890\n", 1, nullptr},       // the line feed would be the 11th
        {"12345678901234567890", 0, nullptr},
        {"12\n34\n56\n78\n", 1, "12\n"},  // lines below the bound are untouched
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.input);
        std::string bytes = c.input;
        std::FILE *file = fmemopen(bytes.data(), bytes.size(), "r");
        ASSERT_NE(file, nullptr);
        int count = 0;
        char *chunk = ts::mount::read_chunk(file, c.end_given ? &count : nullptr, k_bound);
        if (c.expected == nullptr) {
            EXPECT_EQ(chunk, nullptr);
        } else {
            ASSERT_NE(chunk, nullptr);
            EXPECT_STREQ(chunk, c.expected);
        }
        std::free(chunk);
        std::fclose(file);
    }
}

}  // namespace
