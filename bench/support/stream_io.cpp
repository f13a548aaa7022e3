#include "stream_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ts::bench {

namespace {

// Runs step (a read or a write of up to n bytes at p) until len bytes went.
template <typename Step>
bool whole(void *buf, std::size_t len, Step step)
{
    auto *at = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = step(at, len);
        if (n < 0 && errno == EINTR)
            continue;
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
    return whole(buf, len, [fd](char *p, std::size_t n) { return ::read(fd, p, n); });
}

bool write_full(int fd, const void *buf, std::size_t len)
{
    return whole(const_cast<void *>(buf), len,
                 [fd](const char *p, std::size_t n) { return ::write(fd, p, n); });
}

bool recv_full(int fd, void *buf, std::size_t len)
{
    return whole(buf, len, [fd](char *p, std::size_t n) { return ::recv(fd, p, n, 0); });
}

bool send_full(int fd, const void *buf, std::size_t len)
{
    return whole(const_cast<void *>(buf), len,
                 [fd](const char *p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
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
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace ts::bench
