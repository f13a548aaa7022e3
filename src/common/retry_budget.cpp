/*
 * Counts retries in one-second steps; a wait that ends unready takes the place of that step's
 * sleep.
 */
#include "common/retry.h"

namespace ts::common {

bool retry_budget::wait_ready(int fd, short events) noexcept
{
    // Waits until the next pause share one deadline, so repeated wake-ups cannot extend it.
    if (!second_started_) {
        ::clock_gettime(CLOCK_MONOTONIC, &second_end_);
        ++second_end_.tv_sec;
        second_started_ = true;
    }
    const bool ready = wait_until_ready(fd, events, second_end_);
    second_over_ = !ready;
    return ready;
}

void retry_budget::take_pause() noexcept
{
    if (!second_over_)
        pause_before_retry();
    second_started_ = false;
    second_over_ = false;
    ++taken_;
}

}  // namespace ts::common
