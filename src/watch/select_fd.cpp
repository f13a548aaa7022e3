#include "watch/select_fd.h"

#include <sys/epoll.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "internal/unique_fd.h"

namespace ts::watch {
namespace {

// The wait takes whole milliseconds in an int; limits past its range wait
// as long as it allows; a negative limit (or no number) waits without one.
int whole_milliseconds(double timeout_ms) noexcept
{
    if (!(timeout_ms >= 0))
        return -1;
    if (timeout_ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(timeout_ms);
}

}  // namespace

int fs_select_fd(int fd, std::uint32_t events, double timeout_ms) noexcept
{
    unique_fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    // The caller reports errno of the failed call, which printing may change.
    if (!epoll) {
        int error = errno;
        std::fputs("epoll fd create fail.\n", stderr);
        errno = error;
        return -1;
    }
    epoll_event wanted{};
    wanted.events = events;
    wanted.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &wanted) != 0) {
        int error = errno;
        epoll.reset();
        std::fprintf(stderr, "epoll add ctl fail, fd %d.\n", fd);
        errno = error;
        return -1;
    }
    epoll_event ready{};
    // An interrupted wait is reported, not resumed: a signal is how a caller
    // stops a wait without limit.
    return ::epoll_wait(epoll.get(), &ready, 1, whole_milliseconds(timeout_ms));
}

}  // namespace ts::watch
