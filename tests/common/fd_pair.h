// Two connected descriptors for a test, closed when it ends.
#pragma once

#include <utility>

namespace ts::test::common {

class FdPair {
public:
    FdPair(int first, int second) : fds_{first, second} {}
    FdPair(FdPair &&other) noexcept
        : fds_{std::exchange(other.fds_[0], -1), std::exchange(other.fds_[1], -1)}
    {
    }
    FdPair(const FdPair &) = delete;
    FdPair &operator=(const FdPair &) = delete;
    ~FdPair();

    // A connected Unix stream socket pair.
    static FdPair socket_pair();
    // A socket pair whose first end is non-blocking with the module
    // socket's small send buffer (4096 bytes), so that it is full after a
    // few kilobytes that the second end has not read.
    static FdPair small_socket_pair();
    // The same, written until it would block; the second end never reads.
    static FdPair full_socket_pair();
    // A pipe whose first end is its non-blocking write end, with the
    // smallest capacity a pipe can have (one page); the second reads.
    static FdPair small_pipe();

    int first() const { return fds_[0]; }
    int second() const { return fds_[1]; }
    void close_first();
    void close_second();

private:
    int fds_[2];
};

}  // namespace ts::test::common
