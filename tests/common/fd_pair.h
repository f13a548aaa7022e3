// Two connected descriptors for a test, closed when it ends.
#pragma once

#include <utility>

namespace ts_common_test {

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
    // A pair whose first end is non-blocking, has a small send buffer and
    // has been written until it would block; the second end never reads.
    static FdPair full_socket_pair();

    int first() const { return fds_[0]; }
    int second() const { return fds_[1]; }
    void close_second();

private:
    int fds_[2];
};

}  // namespace ts_common_test
