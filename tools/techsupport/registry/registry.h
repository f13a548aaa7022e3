// The modules the service knows: one record per module process, kept across
// its reconnections so that `techsupport modules` can tell a module that is
// away for a moment from one that is connected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "wire/job_status.h"
#include "wire/protocol.h"

namespace ts::svc {

struct ModuleRecord {
    std::uint64_t id = 0;  // stable for the life of the service
    Registration reg;      // as last registered
    pid_t peer_pid = 0;    // from the socket's credentials
    uid_t peer_uid = 0;
    gid_t peer_gid = 0;
    bool connected = false;
    int registrations = 0;                 // connections that registered
    std::time_t registered_at = 0;         // time of the last registration
    std::time_t seen_at = 0;               // last registration or disconnection
    std::string last_event;                // name of the last event sent, or empty
    std::optional<JobStatus> last_result;  // how that event ended
};

class Registry {
public:
    // A registration on a new connection. A module process that was known
    // and is now disconnected (same process id and name) is the same module
    // coming back; anything else is a new record. A uid keeps at most
    // kMaxModulesPerUid records: past that a record of one of its ended
    // processes makes room, and when there is none the registration is
    // refused (null), so that one peer cannot fill the service's memory.
    ModuleRecord *registered(const Registration &reg, pid_t peer_pid, uid_t peer_uid,
                             gid_t peer_gid);
    static constexpr std::size_t kMaxModulesPerUid = 1024;
    void disconnected(std::uint64_t id);
    ModuleRecord *find(std::uint64_t id);
    // Records in order of first registration.
    const std::list<ModuleRecord> &all() const { return records_; }
    std::vector<ModuleRecord *> connected();

    // "connected", "reconnecting" (disconnected, its process still there:
    // the module library retries every few seconds) or "gone".
    static std::string state(const ModuleRecord &m);

private:
    // Processes that ended are listed as "gone" for a while, then dropped
    // at the next registration so that the registry stays bounded.
    static constexpr std::time_t kGoneKeptSeconds = 600;
    void prune();

    std::list<ModuleRecord> records_;  // stable addresses
    std::uint64_t next_id_ = 1;
};

}  // namespace ts::svc
