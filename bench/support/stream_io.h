// Helpers the benchmarks share around their descriptors: complete reads and
// writes on pipes and sockets, and counting a record in a log that was read
// back.
#pragma once

#include <cstddef>
#include <string>

namespace ts::bench {

// Reads exactly len bytes, or writes all len bytes (the library's kit:
// ts::write_fully), retrying interrupted calls; false on an error or an end
// of stream before the last byte.
bool read_full(int fd, void *buf, std::size_t len);
bool write_full(int fd, const void *buf, std::size_t len);
// The same on a socket: recv(2), and a write that never raises SIGPIPE
// (ts::write_fully_quietly).
bool recv_full(int fd, void *buf, std::size_t len);
bool send_full(int fd, const void *buf, std::size_t len);

// The whole file at path, or empty when it cannot be read.
std::string read_text(const std::string &path);
// How many times what occurs in text, overlapping occurrences included.
int count_in(const std::string &text, const std::string &what);

}  // namespace ts::bench
