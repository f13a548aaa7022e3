// Complete receive of a fixed-size piece (a message header or body) from a
// socket that is switched to non-blocking: a quiet peer costs at most the
// retry budget in one-second pauses.
#include <techsupport/tech_client.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/retry.h"
#include "common/sock_recv.h"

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
    int pauses = 0;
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
        if (!is_retryable(err) || pauses >= k_retry_budget)
            return static_cast<int>(n);
        tech_ds_debug("tech-ds-lib: pid(%d) recv file fail, err(%d): %s,count: %d.\r\n", ::getpid(),
                      err, std::strerror(err), pauses);
        ++pauses;
        pause_before_retry();
    }
    return received;
}

}  // namespace ts::common

extern "C" int tech_ds_sock_recv(int fd, void *buf, int len)
{
    if (len > 0 && buf != nullptr)
        std::memset(buf, 0, static_cast<std::size_t>(len));
    return ts::common::recv_exact(fd, buf, len);
}
