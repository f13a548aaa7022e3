// Reading the pending inotify events in one piece.
#include <techsupport/fsui.h>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/fd_io.h"
#include "watch/select_fd.h"

namespace ts::watch {
namespace {

// Every record starts with a header of this size, and the kernel pads each
// name so that the records fill whole units of it.
constexpr int k_event_unit = 16;
static_assert(sizeof(inotify_event) == k_event_unit);

// Seconds to milliseconds; 0 or less means no limit. Limits past the range
// of an int are held at its largest value.
double timeout_in_ms(int timeout) noexcept
{
    if (timeout <= 0)
        return -1;
    if (timeout > INT_MAX / 1000)
        return INT_MAX;
    return timeout * 1000;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

int inotify_next_events(int timeout, char **event)
{
    inotify_error = 0;
    if (event == nullptr) {
        inotify_error = EINVAL;
        return -1;
    }
    int ready = ts::watch::fs_select_fd(inotify_fd, EPOLLIN, ts::watch::timeout_in_ms(timeout));
    if (ready < 0) {
        inotify_error = errno;
        return -1;
    }
    if (ready == 0)
        return -1;

    int pending = 0;
    int asked;
    do
        asked = ::ioctl(inotify_fd, FIONREAD, &pending);
    while (asked == 0 && pending < ts::watch::k_event_unit);
    if (asked != 0) {
        inotify_error = errno;
        return -1;
    }

    auto len = static_cast<std::size_t>(pending);
    *event = static_cast<char *>(std::malloc(len));
    if (*event == nullptr) {
        inotify_error = errno;
        return -1;
    }
    std::memset(*event, 0, len);
    ssize_t got = ts::retry_eintr([&] { return ::read(inotify_fd, *event, len); });
    if (got < 0) {
        inotify_error = errno;
        return -1;
    }
    if (got == 0) {
        std::fprintf(stderr,
                     "Inotify reported end-of-file.  Possibly too many events occurred at once.\n");
        return -1;
    }
    return static_cast<int>(len / ts::watch::k_event_unit);
}

}  // extern "C"
