/*
 * Asks the kernel who is at the other end of a socket and tests uids against a list fixed at
 * construction.
 */
#include "kit/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ts::svc {

std::optional<PeerCredentials> peer_credentials(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // A record of another length counts as a failure too.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

TrustPolicy::TrustPolicy(std::vector<uid_t> extra) : uids_{0, ::geteuid()}
{
    uids_.insert(uids_.end(), extra.begin(), extra.end());
    // trusts() searches by halves and needs this order. Duplicates go as well: run as root, the
    // list starts with 0 twice.
    std::sort(uids_.begin(), uids_.end());
    uids_.erase(std::unique(uids_.begin(), uids_.end()), uids_.end());
}

bool TrustPolicy::trusts(uid_t uid) const
{
    return std::binary_search(uids_.begin(), uids_.end(), uid);
}

}  // namespace ts::svc
