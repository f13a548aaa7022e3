// The retry rule shared by the complete write and receive loops: which
// failures mean "try again", and the pause between attempts.
#pragma once

#include <cerrno>

namespace ts::common {

// Pauses a complete write or receive may take before it gives up.
constexpr int k_retry_budget = 11;

// A busy or interrupted descriptor is worth another attempt; anything else
// is final. (EWOULDBLOCK is EAGAIN on Linux.)
constexpr bool is_retryable(int err) noexcept
{
    return err == EAGAIN || err == EINTR || err == EINPROGRESS;
}

// Sleeps one whole second on the caller's thread, resuming the sleep when a
// signal cuts it short, so that a budget of N pauses lasts N seconds.
void pause_before_retry() noexcept;

}  // namespace ts::common
