// Unix-domain stream sockets: creation, listening, accepting, connecting,
// the blocking mode, and the two complete sends built on the write loops.
#include <techsupport/tech_client.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::common {
namespace {

constexpr int k_client_send_buffer = 4096;
constexpr int k_listen_send_buffer = 32768;
constexpr int k_listen_backlog = 128;

// The address of path, NUL-terminated with the rest of the field zero. A
// path that does not fit is refused with ENAMETOOLONG, never cut: a cut path
// names another socket.
bool unix_address(const char *path, sockaddr_un &addr) noexcept
{
    addr = {};
    addr.sun_family = AF_UNIX;
    std::size_t len = ::strnlen(path, sizeof addr.sun_path);
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path, len);
    return true;
}

const sockaddr *as_sockaddr(const sockaddr_un &addr) noexcept
{
    return reinterpret_cast<const sockaddr *>(&addr);
}

int set_option(int fd, int name, int value) noexcept
{
    return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
}

// Clean-up of a listening socket whose set-up failed after the socket was
// made: the descriptor goes, and so does the file at path.
int give_up_listening(unique_fd &sock, const char *path) noexcept
{
    sock.reset();
    ::unlink(path);
    return -1;
}

}  // namespace
}  // namespace ts::common

extern "C" {

int tech_ds_sock_listen(const char *path)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    ts::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        tech_ds_debug("tech-ds-lib: create socket fail, err: %s, path: %s.\r\n",
                      std::strerror(errno), path);
        return -1;
    }
    ts::common::set_option(sock.get(), SO_REUSEADDR, 1);

    ::unlink(path);
    sockaddr_un addr;
    if (!ts::common::unix_address(path, addr) ||
        ::bind(sock.get(), ts::common::as_sockaddr(addr), sizeof addr) != 0) {
        tech_ds_debug("tech-ds-lib: bind socket fail, err: %s, path: %s.\r\n", std::strerror(errno),
                      path);
        return ts::common::give_up_listening(sock, path);
    }
    if (ts::common::set_option(sock.get(), SO_KEEPALIVE, 1) != 0) {
        tech_ds_debug("tech-ds-lib: setsockopt fail, err: %s, path: %s.\r\n", std::strerror(errno),
                      path);
        return ts::common::give_up_listening(sock, path);
    }
    ts::common::set_option(sock.get(), SO_SNDBUF, ts::common::k_listen_send_buffer);
    if (::listen(sock.get(), ts::common::k_listen_backlog) != 0) {
        tech_ds_debug("tech-ds-lib: listen fail, err: %s, path: %s.\r\n", std::strerror(errno),
                      path);
        return ts::common::give_up_listening(sock, path);
    }
    return sock.release();
}

int tech_ds_sock_accept(int fd)
{
    return ts::retry_eintr([&] { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); });
}

void tech_ds_sock_bk(int fd)
{
    ts::set_nonblocking(fd, false);
}

void tech_ds_sock_nbk(int fd)
{
    ts::set_nonblocking(fd, true);
}

int tech_ds_sock_send(int fd, const void *buf, int len)
{
    tech_ds_sock_bk(fd);
    return tech_ds_write(fd, buf, len);
}

int tech_ds_sock_send_nbk(int fd, const void *buf, int len)
{
    tech_ds_sock_nbk(fd);
    return tech_ds_write_times(fd, buf, len, 1);
}

int tech_ds_sock_unix(void)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd > 0)
        ts::common::set_option(fd, SO_SNDBUF, ts::common::k_client_send_buffer);
    return fd;
}

int tech_ds_sock_connect(int fd, const char *path)
{
    tech_ds_sock_bk(fd);
    sockaddr_un addr;
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!ts::common::unix_address(path, addr))
        return -1;
    // An interrupted connect of a Unix socket leaves it unconnected, so it
    // may simply be tried again.
    return ts::retry_eintr(
        [&] { return ::connect(fd, ts::common::as_sockaddr(addr), sizeof addr); });
}

}  // extern "C"
