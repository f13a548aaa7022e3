#include "fd_pair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ts::test::common {

FdPair::~FdPair()
{
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

FdPair FdPair::socket_pair()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error("socketpair failed");
    return FdPair(sv[0], sv[1]);
}

FdPair FdPair::small_socket_pair()
{
    FdPair pair = socket_pair();
    int small = 4096;
    ::setsockopt(pair.first(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(pair.first(), F_SETFL, ::fcntl(pair.first(), F_GETFL) | O_NONBLOCK);
    return pair;
}

FdPair FdPair::full_socket_pair()
{
    FdPair pair = small_socket_pair();
    char chunk[512] = {};
    // Ends when send would block; any other error means the socket is not known to be full.
    while (::send(pair.first(), chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
    }
    if (errno != EAGAIN)
        throw std::runtime_error("could not fill the socket");
    return pair;
}

FdPair FdPair::small_pipe()
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Swapped, as pipe2 gives the read end first.
    FdPair pair(p[1], p[0]);
    // The kernel rounds any size up to at least one page.
    ::fcntl(pair.first(), F_SETPIPE_SZ, 1);
    ::fcntl(pair.first(), F_SETFL, ::fcntl(pair.first(), F_GETFL) | O_NONBLOCK);
    return pair;
}

void FdPair::close_first()
{
    if (fds_[0] >= 0)
        ::close(fds_[0]);
    // Marks the end as closed, so the destructor does not close a number that may since be reused.
    fds_[0] = -1;
}

void FdPair::close_second()
{
    if (fds_[1] >= 0)
        ::close(fds_[1]);
    fds_[1] = -1;
}

}  // namespace ts::test::common
