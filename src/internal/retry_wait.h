// The retry rule shared by the complete write and receive loops: which
// failures mean "try again", and how long a call may spend before it gives up.
#pragma once

#include <cerrno>
#include <ctime>

namespace ts {

// Pauses a complete write or receive may take before it gives up.
constexpr int k_retry_budget = 11;

// A busy or interrupted descriptor is worth another attempt; anything else
// is final. (EWOULDBLOCK is EAGAIN on Linux.)
constexpr bool is_retryable(int err) noexcept
{
    return err == EAGAIN || err == EINTR || err == EINPROGRESS;
}

// The pauses of one complete write or receive, kept as time: each allowed
// pause is one second. A plain pause sleeps its second through. On a socket
// or pipe that is only full (or empty), the second is spent waiting for the
// descriptor instead, so that the call goes on as soon as the peer has
// drained (or sent); only a second that passes in full is a pause. A peer
// that stays busy therefore costs exactly the pauses and the time of plain
// sleeps, and one that keeps up costs none. Not shared between threads.
class retry_budget {
public:
    explicit retry_budget(int allowed) noexcept : allowed_(allowed) {}

    bool spent() const noexcept { return taken_ >= allowed_; }
    // Pauses taken so far.
    int taken() const noexcept { return taken_; }

    // Waits for events (POLLOUT, POLLIN) on fd for what is left of the
    // current second, which starts with the first wait after a pause. True
    // when fd became ready, or is known closed or failed, which the next
    // attempt meets: no pause. False when the second has run out; the
    // caller then takes it as a pause.
    bool wait_ready(int fd, short events) noexcept;

    // Counts one pause, sleeping a whole second first unless that second
    // has just run out in wait_ready.
    void take_pause() noexcept;

private:
    int allowed_;
    int taken_ = 0;
    bool second_started_ = false;  // second_end_ is the end of a second being waited
    bool second_over_ = false;     // wait_ready has waited the whole of it
    timespec second_end_{};        // on the monotonic clock
};

// The two ways the loops spend time, alone in retry_wait.cpp, so that a harness
// linked with the library's static archive can stand in for the peer at the
// very moment the library waits, without waiting.
//
// Sleeps one whole second on the caller's thread, through any signal.
void pause_before_retry() noexcept;
// Waits until fd is ready for events, or until `until` on the monotonic
// clock; true when it is ready (poll's "closed" and "failed" included). A
// poll that fails for want of memory sleeps until `until`, as a plain pause.
bool wait_until_ready(int fd, short events, const timespec &until) noexcept;

inline bool retry_budget::wait_ready(int fd, short events) noexcept
{
    if (!second_started_) {
        ::clock_gettime(CLOCK_MONOTONIC, &second_end_);
        ++second_end_.tv_sec;
        second_started_ = true;
    }
    const bool ready = wait_until_ready(fd, events, second_end_);
    second_over_ = !ready;
    return ready;
}

inline void retry_budget::take_pause() noexcept
{
    if (!second_over_)
        pause_before_retry();
    second_started_ = false;
    second_over_ = false;
    ++taken_;
}

}  // namespace ts
