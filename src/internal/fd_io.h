// The ground floor of descriptor I/O that every routine of the library
// stands on: one open, one complete write, one line reader, and the one idiom
// for a system call that a signal interrupted. Close-on-exec is never left
// to a caller, and neither is the choice about symbolic links: each open
// says whether it may go through one.
//
// Directories below the shared temporary root are the other half of the
// kit: internal/checked_dir.h walks them, common/runtime_dir.h opens files
// in them.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace ts {

// Calls call (a system call wrapped in a lambda, negative on failure) again
// for as long as it fails with EINTR: a signal that arrived before the call
// did anything is no failure of the call.
template <typename Call>
auto retry_eintr(Call call) noexcept -> decltype(call())
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// Whether an open may go through a symbolic link at the path's last
// component. A path that the caller or the device names (a file given to
// tech_ds_open, a kernel file) is followed: whoever named it chose it. A name
// where another user could have planted a link is refused (ELOOP).
enum class links { follow, refuse };

// openat(2) relative to dir (AT_FDCWD for a plain path), as the library
// opens: close-on-exec always, O_NOFOLLOW exactly when policy is refuse, tried
// again when a signal interrupts it. A descriptor, or -1 with errno set.
int open_fd(int dir, const char *path, int flags, mode_t mode, links policy) noexcept;

inline int open_fd(const char *path, int flags, mode_t mode, links policy) noexcept
{
    return open_fd(AT_FDCWD, path, flags, mode, policy);
}

// Sets (on) or clears O_NONBLOCK in fd's status flags. The flags are written
// back only when the bit really changes, so a descriptor already in the
// wanted mode costs one fcntl. Errors are ignored: the next read or write
// meets them.
void set_nonblocking(int fd, bool on) noexcept;

// Writes all len bytes from buf: true, or false with errno set when a write
// fails (EINTR aside) or takes no byte. For files and for descriptors whose
// writes do not wait; a socket's complete send with its retry budget is
// tech_ds_write's.
bool write_fully(int fd, const void *buf, std::size_t len) noexcept;

// The loop of every complete write: step (write(2)'s contract: bytes taken,
// or -1 with errno) is called, again after EINTR, until all len bytes from
// buf went; false when a step fails or takes no byte.
template <typename Step>
bool write_fully_with(Step step, const void *buf, std::size_t len) noexcept
{
    const char *at = static_cast<const char *>(buf);
    while (len > 0) {
        auto n = retry_eintr([&] { return step(at, len); });
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line a byte at a time, so that nothing after it is taken from
// fd, which is switched to blocking first. buf (buflen bytes) is zero-filled,
// then receives the bytes up to and including a line feed or a NUL, or
// buflen bytes without a terminator. A read interrupted by a signal or
// failing with EINPROGRESS is tried again at once. The count read, 0 at the
// end of the file, -1 on any other read error (what was read stays in buf).
int read_line(int fd, void *buf, std::size_t buflen) noexcept;

}  // namespace ts
