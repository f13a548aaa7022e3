// Files opened for synchronous appending, complete writes with a small retry
// budget for busy descriptors (spent waiting for a socket or pipe to take
// more bytes, and sleeping otherwise), and lines read a byte at a time.
// Failures for lack of memory or space are kept in g_tech_ds_errno, which
// the completion of an event reports.
#include "common/io.h"

#include <techsupport/tech_client.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/debug_log.h"
#include "internal/fd_io.h"
#include "internal/quiet_write.h"
#include "internal/retry_wait.h"

extern "C" {

// -1: no resource failure recorded. Plain int, written by whichever thread
// fails; the event-loop thread reads and resets it.
int g_tech_ds_errno = -1;

}  // extern "C"

namespace ts::common {
namespace {

// How a write loop tells of a busy descriptor: a record for every pause
// (tech_ds_write), or one record once the budget is spent (tech_ds_write_times).
enum class busy_report { each_pause, when_spent };

bool is_resource_failure(int err) noexcept
{
    return err == ENOMEM || err == ENOSPC;
}

void log_write_fail(int err) noexcept
{
    tech_ds_debug("tech-ds-lib: pid(%d) write file fail, err(%d): %s.\r\n", ::getpid(), err,
                  std::strerror(err));
}

// Writes all len bytes. A full socket or pipe is waited for, and the call
// goes on as soon as it takes bytes again; any other busy or interrupted
// write pauses a second. At most `allowed` whole seconds of pauses in the
// whole call (partial progress does not renew them). Returns len, or the
// result of the write that ended the call with errno still its error.
int write_all(int fd, const void *buf, int len, int allowed, busy_report report) noexcept
{
    if (len > 0 && buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const char *at = static_cast<const char *>(buf);
    int left = len;
    retry_budget budget(allowed);
    quiet_writer out(fd);
    while (left > 0) {
        errno = 0;
        ssize_t n = out.write(at, static_cast<std::size_t>(left));
        if (n > 0) {
            if (n < left)
                tech_ds_debug("tech-ds-lib: write err ret %d len %d.\r\n", static_cast<int>(n),
                              left);
            at += n;
            left -= static_cast<int>(n);
            continue;
        }
        int err = errno;
        if (!is_retryable(err)) {
            if (is_resource_failure(err)) {
                g_tech_ds_errno = err;
                log_write_fail(err);
            }
            return static_cast<int>(n);
        }
        if (budget.spent()) {
            if (report == busy_report::when_spent)
                log_write_fail(err);
            return static_cast<int>(n);
        }
        if (err == EAGAIN && out.can_wait() && budget.wait_ready(fd, POLLOUT))
            continue;
        if (report == busy_report::each_pause)
            tech_ds_debug("tech-ds-lib: pid(%d) write file fail, err(%d): %s,count: %d.\r\n",
                          ::getpid(), err, std::strerror(err), budget.taken());
        budget.take_pause();
    }
    return len;
}

}  // namespace

int open_append_sync(const char *path, mode_t mode) noexcept
{
    return open_fd(path, k_append_sync_flags, mode, links::follow);
}

}  // namespace ts::common

extern "C" {

int tech_ds_open(const char *file_name)
{
    if (file_name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int fd = ts::common::open_append_sync(file_name, 0777);
    if (fd < 0) {
        int err = errno;
        if (ts::common::is_resource_failure(err))
            g_tech_ds_errno = err;
        ts::common::log_open_failed(file_name, err);
    }
    return fd;
}

int tech_ds_write(int fd, const void *buf, int len)
{
    return ts::common::write_all(fd, buf, len, ts::k_retry_budget,
                                 ts::common::busy_report::each_pause);
}

int tech_ds_write_times(int fd, const void *buf, int len, int times)
{
    return ts::common::write_all(fd, buf, len, times, ts::common::busy_report::when_spent);
}

int tech_ds_read_line(int fd, void *buf, size_t buflen)
{
    return ts::read_line(fd, buf, buflen);
}

}  // extern "C"
