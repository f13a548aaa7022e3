/*
 * Loops over partial reads until the requested length has arrived; the system call comes in as a
 * lambda, so pipes and sockets share one loop, while writes go straight to the library's helpers.
 * The two text functions work on strings and files and touch no descriptor.
 */
#include "stream_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/fd_io.h"
#include "internal/quiet_write.h"

namespace ts::bench {

namespace {

// Runs read (a read of up to n bytes into p) until len bytes came.
template <typename Read>
bool read_whole(void *buf, std::size_t len, Read read)
{
    auto *at = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = ts::retry_eintr([&] { return read(at, len); });
        // Zero means end of stream and stops the loop like an error; bytes that came earlier stay
        // in buf.
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool read_full(int fd, void *buf, std::size_t len)
{
    return read_whole(buf, len, [fd](char *p, std::size_t n) { return ::read(fd, p, n); });
}

bool write_full(int fd, const void *buf, std::size_t len)
{
    return ts::write_fully(fd, buf, len);
}

bool recv_full(int fd, void *buf, std::size_t len)
{
    return read_whole(buf, len, [fd](char *p, std::size_t n) { return ::recv(fd, p, n, 0); });
}

bool send_full(int fd, const void *buf, std::size_t len)
{
    return ts::write_fully_quietly(fd, buf, len);
}

std::string read_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int count_in(const std::string &text, const std::string &what)
{
    int n = 0;
    // Restarting one past each hit, not past its end, finds overlaps: "aa" in "aaa" gives 2.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace ts::bench
