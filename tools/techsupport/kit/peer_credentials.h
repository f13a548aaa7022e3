// Who is at the other end of an accepted connection, and whether the
// service talks to them. The sockets lie below a directory that every local
// user can usually write, so anyone could connect: only root, the service's
// own uid and the uids the operator names are served.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace ts::svc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The kernel's record of the connecting process (SO_PEERCRED).
std::optional<PeerCredentials> peer_credentials(int fd);

class TrustPolicy {
public:
    // Root and the effective uid of this process, plus `extra`.
    explicit TrustPolicy(std::vector<uid_t> extra = {});
    bool trusts(uid_t uid) const;
    const std::vector<uid_t> &uids() const { return uids_; }

private:
    std::vector<uid_t> uids_;
};

}  // namespace ts::svc
