// Waiting for one descriptor with a short-lived epoll instance.
#pragma once

#include <cstdint>

namespace ts::watch {

// Waits until fd shows one of the epoll events in `events`, at most
// timeout_ms milliseconds (truncated to whole milliseconds; negative: without
// limit). Returns the number of ready events (1), 0 on time-out, -1 with
// errno on failure. A fresh epoll instance lives for this one wait only, so
// nothing is left registered between calls.
int fs_select_fd(int fd, std::uint32_t events, double timeout_ms) noexcept;

}  // namespace ts::watch
