/*
 * Opens listening and connecting Unix stream sockets and reads from them. Both ends build their
 * address in the same way, but connecting reports failure through errno while listening throws.
 * Listening also uses a trial connection to tell a live service from a leftover socket file.
 */
#include "kit/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/fd_io.h"

namespace ts::svc {
namespace {

bool address_of(const std::string &path, sockaddr_un &addr)
{
    // The limit leaves room for the NUL that the memset provides after the path. An empty path
    // gets the same error as one too long.
    if (path.empty() || path.size() > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

unique_fd connect_to(const std::string &path)
{
    sockaddr_un addr{};
    if (!address_of(path, addr))
        return unique_fd();
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (retry_eintr([&] {
            return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }) != 0) {
        // Closing the descriptor may change errno, which the caller reads for the reason.
        int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

unique_fd listen_at(const std::string &path)
{
    sockaddr_un addr{};
    if (!address_of(path, addr))
        throw std::runtime_error("socket path too long (more than " +
                                 std::to_string(kMaxSocketPath) + " characters): " + path);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path is rejected as no socket, even
    // when it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path + " exists and is not a socket");
        // An accepted connection proves that someone listens; it is closed again at once. When the
        // connection fails, whatever the error, the socket file is taken as stale and removed.
        if (connect_to(path))
            throw std::runtime_error("another service is already listening on " + path);
        ::unlink(path.c_str());
    }
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Who may talk to the service is decided by the peer's credentials on
    // each connection, so any local process may connect: the socket is made
    // 0666 at bind. Its mode is never changed by path afterwards, which
    // would follow whatever had been put at the path meanwhile.
    mode_t old = ::umask(0111);
    // bind creates the file with 0777 less the umask: 0777 without 0111 is 0666. The umask belongs
    // to the whole process, so it is restored before the result is checked and no throw can leave
    // it changed.
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (bound != 0)
        throw std::runtime_error("bind " + path + ": " + std::strerror(err));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        throw std::runtime_error("listen " + path + ": " + std::strerror(errno));
    return fd;
}

Received receive(int fd, char *buf, std::size_t size)
{
    // size must not be 0: recv would then return 0, which is taken below for the end of the
    // stream.
    ssize_t n = retry_eintr([&] { return ::recv(fd, buf, size, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {};
    if (n <= 0)
        return {0, true};
    return {static_cast<std::size_t>(n), false};
}

}  // namespace ts::svc
