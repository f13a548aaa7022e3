/*
 * Sleeps and polls against absolute deadlines on the monotonic clock. An interrupted wait resumes
 * towards the same deadline, so signals do not lengthen it, and setting the wall clock does not
 * move it.
 */
#include "internal/retry_wait.h"

#include <poll.h>

namespace ts {
namespace {

constexpr long long k_ns_per_s = 1000000000LL;
constexpr long long k_ns_per_ms = 1000000LL;

timespec monotonic_now() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Milliseconds from now to end, rounded up so that a poll that times out
// has reached end; 0 once end has passed.
int ms_until(const timespec &end) noexcept
{
    const timespec now = monotonic_now();
    const long long ns = (static_cast<long long>(end.tv_sec) - now.tv_sec) * k_ns_per_s +
                         (end.tv_nsec - now.tv_nsec);
    // With 1500000 ns left this gives 2; rounding down would turn the last partial millisecond
    // into 0 and end the wait early.
    return ns <= 0 ? 0 : static_cast<int>((ns + k_ns_per_ms - 1) / k_ns_per_ms);
}

void sleep_until(const timespec &end) noexcept
{
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

}  // namespace

void pause_before_retry() noexcept
{
    timespec end = monotonic_now();
    ++end.tv_sec;
    sleep_until(end);
}

bool wait_until_ready(int fd, short events, const timespec &until) noexcept
{
    for (int left = ms_until(until); left > 0; left = ms_until(until)) {
        pollfd watch{fd, events, 0};
        const int polled = ::poll(&watch, 1, left);
        if (polled > 0)
            return true;
        if (polled < 0 && errno != EINTR) {
            // Sleeping out the time keeps false meaning that the deadline was reached, which
            // retry_budget counts as a pause.
            sleep_until(until);
            return false;
        }
    }
    return false;
}

}  // namespace ts
