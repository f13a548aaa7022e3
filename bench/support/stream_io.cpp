#include "stream_io.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ts_bench {

bool read_full(int fd, void *buf, std::size_t len)
{
    auto *at = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = ::read(fd, at, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_full(int fd, const void *buf, std::size_t len)
{
    const auto *at = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, at, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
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

}  // namespace ts_bench
