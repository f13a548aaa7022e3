#include "internal/fd_io.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace ts {

int open_fd(int dir, const char *path, int flags, mode_t mode, links policy) noexcept
{
    const int always = O_CLOEXEC | (policy == links::refuse ? O_NOFOLLOW : 0);
    return retry_eintr([&] { return ::openat(dir, path, flags | always, mode); });
}

void set_nonblocking(int fd, bool on) noexcept
{
    // Status flags belong to the open file description, so a change here also reaches duplicates
    // of fd.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags)
        ::fcntl(fd, F_SETFL, wanted);
}

bool write_fully(int fd, const void *buf, std::size_t len) noexcept
{
    return write_fully_with([fd](const char *at, std::size_t n) { return ::write(fd, at, n); }, buf,
                            len);
}

int read_line(int fd, void *buf, std::size_t buflen) noexcept
{
    set_nonblocking(fd, false);
    if (buflen == 0)
        return 0;
    if (buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Leaves a NUL after a line shorter than buflen; one that fills buf may have none.
    std::memset(buf, 0, buflen);
    // The count is returned as an int.
    const std::size_t limit = buflen > INT_MAX ? INT_MAX : buflen;
    char *line = static_cast<char *>(buf);
    std::size_t n = 0;
    for (;;) {
        char c;
        ssize_t got;
        do
            got = retry_eintr([&] { return ::read(fd, &c, 1); });
        while (got < 0 && errno == EINPROGRESS);
        if (got < 0)
            return -1;
        if (got == 0)
            return static_cast<int>(n);
        line[n++] = c;
        if (c == '\n' || c == '\0' || n == limit)
            return static_cast<int>(n);
    }
}

}  // namespace ts
