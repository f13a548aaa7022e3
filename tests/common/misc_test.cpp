// Memory and string helpers, the process-wide lock and the file-name stamp.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "runtime_root.h"

// Lets the sanitised build report a failed allocation as NULL, as a plain
// build does, instead of stopping the test.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using namespace std::chrono_literals;

// Each block is filled with 0xa5 before it is freed, so if the allocator hands the same memory out
// again, old bytes would show up as non-zero. The three sizes run from 16 bytes to 1 MiB.
TEST(Memory, AllocationsAreZeroFilled)
{
    // Memory given back dirty is the likeliest to come back from the next
    // allocation of the same size.
    for (std::size_t size : {16u, 4096u, 1u << 20}) {
        SCOPED_TRACE(size);
        auto *dirty = static_cast<unsigned char *>(tech_ds_malloc(size));
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xa5, size);
        tech_ds_free(dirty);
        auto *fresh = static_cast<unsigned char *>(tech_ds_malloc(size));
        ASSERT_NE(fresh, nullptr);
        EXPECT_TRUE(std::all_of(fresh, fresh + size, [](unsigned char b) { return b == 0; }));
        tech_ds_free(fresh);
    }
    // No allocator can supply SIZE_MAX bytes, so this takes the failure path. Under
    // AddressSanitizer it gives null only because of the option set at the top.
    EXPECT_EQ(tech_ds_malloc(SIZE_MAX), nullptr);
    tech_ds_free(nullptr);
}

TEST(Strings, NullIsOrderedFirstAndHasNoLength)
{
    struct {
        const char *s1, *s2;
        // Only the sign counts when both sides are strings. With a null side the exact value is
        // checked as well.
        int sign;
    } const compare[] = {
        {nullptr, nullptr, 0}, {nullptr, "a", -1}, {"a", nullptr, 1},
        {nullptr, "", -1},     {"a", "a", 0},      {"a", "b", -1},
        {"b", "a", 1},         {"ab", "a", 1},     {"\xff", "a", 1},  // byte-wise, unsigned
    };
    for (const auto &c : compare) {
        // A std::string must not be built from a null pointer, so null sides get a printable name
        // first.
        SCOPED_TRACE(std::string(c.s1 ? c.s1 : "(null)") + " vs " + (c.s2 ? c.s2 : "(null)"));
        const int result = tech_ds_strcmp(c.s1, c.s2);
        // Folds any result to -1, 0 or 1: a result of 25 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        if (c.s1 == nullptr || c.s2 == nullptr) {
            EXPECT_EQ(result, c.sign) << "exactly -1, 0 or 1 when a side is null";
        }
    }
    EXPECT_EQ(tech_ds_strlen(nullptr), 0);
    EXPECT_EQ(tech_ds_strlen(""), 0);
    EXPECT_EQ(tech_ds_strlen("techsupport"), 11);
}

// This thread takes the lock twice, so the waiter may get it only after two releases from here.
// The sleeps give a wrong early hand-over time to show itself; a slow machine can't make those
// checks fail.
TEST(Lock, RecursiveAndHeldUntilReleasedAsOftenAsTaken)
{
    ASSERT_EQ(tech_ds_lock(), 0);
    ASSERT_EQ(tech_ds_lock(), 0) << "the holder may take it again";

    // Atomic because the waiter writes it while this thread reads it.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        EXPECT_EQ(tech_ds_lock(), 0);
        taken = true;
        tech_ds_unlock();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken);

    std::thread stranger([] { tech_ds_unlock(); });
    stranger.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken) << "a thread that does not hold it cannot release it";

    tech_ds_unlock();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken) << "still held once";

    tech_ds_unlock();
    // Polls for up to 500 x 10 ms, five seconds, but stops as soon as the waiter has the lock.
    for (int i = 0; i < 500 && !taken; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(taken);
    waiter.join();
}

std::string local_digits(std::time_t t)
{
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32] = {};
    // One underscore, four digits of year and five pairs of digits make 15 characters, well within
    // the 32 bytes.
    std::strftime(text, sizeof text, "_%Y%m%d%H%M%S", &local);
    return text;
}

TEST(GetTime, UnderscoreAndFourteenDigitsOfLocalTime)
{
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    // The second may change during the call, so the stamp may match the time taken before it or
    // the one taken after it.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(tech_ds_gettime(buf, 24), buf);
    const std::time_t after = std::time(nullptr);
    const std::string stamp(buf);
    EXPECT_TRUE(stamp == local_digits(before) || stamp == local_digits(after)) << stamp;
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_TRUE(std::all_of(buf + 15, buf + 24, [](char b) { return b == 0; }))
        << "time_len bytes zeroed";
    // Bytes 24 to 31 lie beyond the length passed in and must still hold the filler.
    EXPECT_TRUE(std::all_of(buf + 24, buf + sizeof buf, [](char b) { return b == 'x'; }));

    std::memset(buf, 'x', sizeof buf);
    // Exactly 15 characters and the terminator.
    EXPECT_EQ(tech_ds_gettime(buf, 16), buf) << "16 bytes are enough";
    EXPECT_EQ(std::strlen(buf), 15u);
}

TEST(GetTime, RefusedBuffersAreLeftAlone)
{
    ts::test::common::RuntimeRoot root;
    // 15 is the longest refused length, one byte short of the stamp with its terminator.
    for (int len : {0, -1, 1, 15}) {
        SCOPED_TRACE(len);
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(tech_ds_gettime(buf, len), nullptr);
        EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char b) { return b == 'x'; }));
    }
    EXPECT_EQ(tech_ds_gettime(nullptr, 16), nullptr);
    EXPECT_TRUE(root.messages().empty());
}

}  // namespace
