// open(2) as every routine of this room uses it: close-on-exec always, and
// tried again when a signal interrupts it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace ts::common {

inline int open_file(const char *path, int flags, mode_t mode) noexcept
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace ts::common
