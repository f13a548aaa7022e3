/*
 * Keeps the list of module records through registration, disconnection and return. Disconnecting
 * only marks a record; registered() later revives it, or removes it once its process has ended,
 * and state() tells the two apart by probing the process.
 */
#include "registry/registry.h"

#include <signal.h>

#include <cerrno>

namespace ts::svc {

ModuleRecord *Registry::registered(const Registration &reg, pid_t peer_pid, uid_t peer_uid,
                                   gid_t peer_gid)
{
    // Goes first, so that expired records do not count towards the uid's limit.
    prune();
    ModuleRecord *record = nullptr;
    std::size_t of_uid = 0;
    auto oldest_gone = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        ModuleRecord &m = *it;
        if (m.peer_uid != peer_uid)
            continue;
        ++of_uid;
        if (!m.connected && m.reg.pid == reg.pid && m.reg.name == reg.name)
            record = &m;
        // Keeps the first match in list order; once one is found, the process probe is skipped.
        if (oldest_gone == records_.end() && !m.connected && state(m) == "gone")
            oldest_gone = it;
    }
    if (record == nullptr) {
        if (of_uid >= kMaxModulesPerUid) {
            if (oldest_gone == records_.end())
                return nullptr;
            records_.erase(oldest_gone);
        }
        records_.emplace_back();
        record = &records_.back();
        record->id = next_id_++;
    }
    // Only the registration and the peer are replaced: a returning module keeps its id, count and
    // last event.
    record->reg = reg;
    record->peer_pid = peer_pid;
    record->peer_uid = peer_uid;
    record->peer_gid = peer_gid;
    record->connected = true;
    record->registrations++;
    record->registered_at = record->seen_at = std::time(nullptr);
    return record;
}

void Registry::prune()
{
    std::time_t now = std::time(nullptr);
    records_.remove_if([now](const ModuleRecord &m) {
        return !m.connected && now - m.seen_at > kGoneKeptSeconds && state(m) == "gone";
    });
}

void Registry::disconnected(std::uint64_t id)
{
    if (ModuleRecord *m = find(id)) {
        m->connected = false;
        m->seen_at = std::time(nullptr);
    }
}

ModuleRecord *Registry::find(std::uint64_t id)
{
    for (ModuleRecord &m : records_)
        if (m.id == id)
            return &m;
    return nullptr;
}

std::vector<ModuleRecord *> Registry::connected()
{
    std::vector<ModuleRecord *> out;
    for (ModuleRecord &m : records_)
        if (m.connected)
            out.push_back(&m);
    return out;
}

std::string Registry::state(const ModuleRecord &m)
{
    if (m.connected)
        return "connected";
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists under
    // another user.
    bool alive = m.peer_pid > 0 && (::kill(m.peer_pid, 0) == 0 || errno == EPERM);
    return alive ? "reconnecting" : "gone";
}

}  // namespace ts::svc
