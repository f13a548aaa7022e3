// One line, read a byte at a time so that nothing after the line is taken
// from the descriptor.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" int tech_ds_read_line(int fd, void *buf, size_t buflen)
{
    tech_ds_sock_bk(fd);
    if (buflen == 0)
        return 0;
    if (buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::memset(buf, 0, buflen);
    // The count is returned as an int.
    const std::size_t limit = buflen > INT_MAX ? INT_MAX : buflen;
    char *line = static_cast<char *>(buf);
    std::size_t n = 0;
    for (;;) {
        char c;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EINPROGRESS)
                continue;
            return -1;
        }
        if (got == 0)
            return static_cast<int>(n);
        line[n++] = c;
        if (c == '\n' || c == '\0' || n == limit)
            return static_cast<int>(n);
    }
}
