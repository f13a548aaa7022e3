// Who is listening on a service socket. The sockets live below a directory
// that any local user may be able to write to; a listener planted there by
// another user would receive the module's diagnostic output, so only root
// and this process's own effective user are accepted as the service.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"

namespace ts::client {

bool service_peer_trusted(int fd, const char *path, const char *module) noexcept
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): cannot read the credentials of %s, err: %s.\r\n",
                      ::getpid(), module, path, std::strerror(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    tech_ds_debug("tech-ds-lib(%d: %s): refused %s: listener uid %u is neither root nor %u.\r\n",
                  ::getpid(), module, path, static_cast<unsigned>(peer.uid),
                  static_cast<unsigned>(::geteuid()));
    return false;
}

}  // namespace ts::client
