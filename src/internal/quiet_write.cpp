#include "internal/quiet_write.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "internal/fd_io.h"

namespace ts {
namespace {

bool is_pipe(int fd) noexcept
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A pipe has no MSG_NOSIGNAL: SIGPIPE is blocked on this thread for the one
// write, and a SIGPIPE that this write raised is taken off the pending set
// before the old mask comes back. One that was pending before is left alone.
ssize_t write_pipe(int fd, const void *buf, std::size_t len) noexcept
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0)
        return ::write(fd, buf, len);
    sigset_t pending;
    sigemptyset(&pending);
    bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, buf, len);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &no_wait); });
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

}  // namespace

ssize_t quiet_writer::write(const void *buf, std::size_t len) noexcept
{
    if (kind_ == kind::unknown || kind_ == kind::socket) {
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0 || errno != ENOTSOCK) {
            kind_ = kind::socket;
            return n;
        }
        kind_ = is_pipe(fd_) ? kind::pipe : kind::other;
    }
    if (kind_ == kind::pipe)
        return write_pipe(fd_, buf, len);
    return ::write(fd_, buf, len);
}

bool write_fully_quietly(int fd, const void *buf, std::size_t len) noexcept
{
    quiet_writer out(fd);
    return write_fully_with([&out](const char *at, std::size_t n) { return out.write(at, n); }, buf,
                            len);
}

}  // namespace ts
