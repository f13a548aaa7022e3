// One write attempt that never raises SIGPIPE in the host process: a write
// to a peer that has gone fails with EPIPE like any other final error, so the
// caller's failure path runs instead of the process ending.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ts {

// Bound to one descriptor for the length of one complete write: the kind of
// descriptor is found out by the first attempt and kept, so later attempts
// of the same call cost a single system call. Not shared between threads.
class quiet_writer {
public:
    explicit quiet_writer(int fd) noexcept : fd_(fd) {}

    // As write(2), errno included.
    ssize_t write(const void *buf, std::size_t len) noexcept;

    // Whether poll can tell when the descriptor takes bytes again: a socket
    // or a pipe, as the attempts so far have shown (no system call of its own).
    bool can_wait() const noexcept { return kind_ == kind::socket || kind_ == kind::pipe; }

private:
    enum class kind { unknown, socket, pipe, other };

    int fd_;
    kind kind_ = kind::unknown;
};

// write_fully for a socket or a pipe whose reader may go: all len bytes, or
// false with errno set, EPIPE when the reader went.
bool write_fully_quietly(int fd, const void *buf, std::size_t len) noexcept;

}  // namespace ts
