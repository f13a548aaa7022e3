// The modules' connections and the dump-file registrations: read as they
// come, within a budget per wake-up.
#include <algorithm>

#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "service/service_loop.h"

namespace ts::svc {
namespace {

// Bytes read from one connection per wake-up. A module whose socket is full
// waits at most a second for it to be read before its text is lost, so a
// round over hundreds of busy modules must come back to each well within
// that: a module that floods output cannot hold the loop for long.
constexpr std::size_t kReadBudget = 64 * 1024;

}  // namespace

ModuleConnection *Service::module_connection(std::uint64_t id)
{
    for (auto &[fd, w] : conns_)
        if (auto *c = std::get_if<ModuleConnection>(w.get());
            c != nullptr && c->module_id == id && !c->closing)
            return c;
    return nullptr;
}

void Service::read_module(ModuleConnection &c)
{
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        std::size_t room = 0;
        char *area = c.decoder.write_area(room);
        const Received got = receive(c.fd.get(), area, std::min(room, budget));
        if (got.ended)
            close_later(c.fd.get());
        if (got.bytes == 0)
            return;
        budget -= std::min(got.bytes, budget);
        c.decoder.commit(got.bytes);
        for (;;) {
            auto item = c.decoder.next();
            if (item.kind == ModuleStreamDecoder::Item::kNone)
                break;
            if (!module_item(c, item)) {
                close_later(c.fd.get());
                return;
            }
        }
    }
}

// False when the connection must go.
bool Service::module_item(ModuleConnection &c, const ModuleStreamDecoder::Item &item)
{
    if (item.kind == ModuleStreamDecoder::Item::kInvalid) {
        log("closed module connection of pid %ld: not a module's stream",
            static_cast<long>(c.peer.pid));
        return false;
    }
    if (item.kind == ModuleStreamDecoder::Item::kRegistration) {
        c.spoke = true;
        ModuleRecord *m =
            registry_.registered(item.registration, c.peer.pid, c.peer.uid, c.peer.gid);
        if (m == nullptr) {
            refused("modules of uid " + std::to_string(c.peer.uid) + ": it has " +
                    std::to_string(Registry::kMaxModulesPerUid) + " already");
            return false;
        }
        c.module_id = m->id;
        log("module '%s' (pid %d) registered, mask 0x%x", printable(m->reg.name).c_str(),
            m->reg.pid, m->reg.mask);
    } else if (collection_) {
        collection_->on_message(c.module_id, item.type, item.body, Clock::now());
    }
    return true;
}

void Service::read_dump(DumpConnection &c)
{
    char buf[4096];
    for (;;) {
        const Received got = receive(c.fd.get(), buf, sizeof buf);
        if (got.ended)
            close_later(c.fd.get());
        if (got.bytes == 0)
            return;
        c.decoder.feed(std::string_view(buf, got.bytes));
        for (;;) {
            auto r = c.decoder.next();
            if (r.kind == TlvStreamDecoder::Record::kNone)
                break;
            if (r.kind == TlvStreamDecoder::Record::kInvalid) {
                close_later(c.fd.get());
                return;
            }
            c.spoke = true;
            if (r.type == kTlvDump)
                dump_registered(c, r.value);
        }
    }
}

void Service::dump_registered(const DumpConnection &c, const std::string &file)
{
    switch (registrations_.add_socket_line(file, c.peer.uid, c.peer.gid, c.peer.pid)) {
    case DumpRegistrations::Added::kNew:
        log("dump file registered by uid %ld: %s", static_cast<long>(c.peer.uid),
            printable(file).c_str());
        break;
    case DumpRegistrations::Added::kFull:
        refused("dump-file registrations of uid " + std::to_string(c.peer.uid) + ": it has " +
                std::to_string(DumpRegistrations::kMaxLinesPerUid) + " already");
        break;
    case DumpRegistrations::Added::kKnown:
        break;
    }
}

}  // namespace ts::svc
