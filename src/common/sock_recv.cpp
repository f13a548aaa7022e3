// Complete receive of a fixed-size piece (a message header or body) from a
// socket that is switched to non-blocking: the call waits for the peer's
// bytes, and a quiet peer costs at most the retry budget in seconds.
#include <techsupport/tech_client.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sock_recv.h"
#include "internal/retry_wait.h"

namespace ts::common {

int recv_exact(int fd, void *buf, int len) noexcept
{
    if (len > 0 && buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    tech_ds_sock_nbk(fd);

    char *at = static_cast<char *>(buf);
    int left = len;
    int received = 0;
    retry_budget budget(k_retry_budget);
    while (left > 0) {
        ssize_t n = ::recv(fd, at, static_cast<std::size_t>(left), 0);
        if (n > 0) {
            at += n;
            left -= static_cast<int>(n);
            received += static_cast<int>(n);
            continue;
        }
        if (n == 0)
            return 0;  // the peer closed, even after part of the piece came
        int err = errno;
        // Callers take anything but len as failure; the count so far says how far it got.
        if (err == ENOBUFS)
            return received;
        if (!is_retryable(err) || budget.spent())
            return static_cast<int>(n);
        // Only a socket answers recv with EAGAIN, so the peer's bytes can be waited for.
        if (err == EAGAIN && budget.wait_ready(fd, POLLIN))
            continue;
        tech_ds_debug("tech-ds-lib: pid(%d) recv file fail, err(%d): %s,count: %d.\r\n", ::getpid(),
                      err, std::strerror(err), budget.taken());
        budget.take_pause();
    }
    return received;
}

}  // namespace ts::common

extern "C" {

int tech_ds_sock_recv(int fd, void *buf, int len)
{
    if (len > 0 && buf != nullptr)
        std::memset(buf, 0, static_cast<std::size_t>(len));
    return ts::common::recv_exact(fd, buf, len);
}

}  // extern "C"
