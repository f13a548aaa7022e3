/*
 * Keeps a record for each module that has registered, including those whose connection has ended.
 * registered() revives the record of a module that comes back or adds a new one, disconnected()
 * marks it, and prune() drops old ones whose process has ended. state() is worked out on request
 * from the connection flag and the process.
 */
#include "registry.h"

#include <signal.h>

#include <cerrno>

namespace tsvc {

ModuleRecord &Registry::registered(const Registration &reg, pid_t peer_pid, uid_t peer_uid)
{
    prune();
    ModuleRecord *record = nullptr;
    // Same pid, name and peer uid on a record not connected now means the same module is back: it
    // keeps its id and its count of registrations.
    for (ModuleRecord &m : records_)
        if (!m.connected && m.reg.pid == reg.pid && m.reg.name == reg.name &&
            m.peer_uid == peer_uid)
            record = &m;
    if (record == nullptr) {
        records_.emplace_back();
        record = &records_.back();
        record->id = next_id_++;
    }
    record->reg = reg;
    record->peer_pid = peer_pid;
    record->peer_uid = peer_uid;
    record->connected = true;
    record->registrations++;
    record->registered_at = record->seen_at = std::time(nullptr);
    return *record;
}

void Registry::prune()
{
    std::time_t now = std::time(nullptr);
    records_.remove_if([now](const ModuleRecord &m) {
        // state() comes last because it makes a system call, which is then spent only on records
        // old enough to drop.
        return !m.connected && now - m.seen_at > kGoneKeptSeconds && state(m) == "gone";
    });
}

void Registry::disconnected(std::uint64_t id)
{
    if (ModuleRecord *m = find(id)) {
        m->connected = false;
        // The time a gone record is still kept runs from here.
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
    // Signal 0 only asks whether the process exists, and EPERM means that it does but belongs to
    // another user. A pid of 0 or less would address process groups.
    bool alive = m.peer_pid > 0 && (::kill(m.peer_pid, 0) == 0 || errno == EPERM);
    return alive ? "reconnecting" : "gone";
}

}  // namespace tsvc
