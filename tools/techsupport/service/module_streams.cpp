/*
 * Turns what arrives on module and dump-file connections into registry entries, log lines and
 * messages for a running collection. Each read passes received bytes to the connection's decoder
 * and handles every complete item before receiving more. A connection that must go is only marked
 * with close_later, so the reference in use stays valid; the service loop removes it after the
 * round's events and then calls closed.
 */
#include "service/module_streams.h"

#include <algorithm>

#include "collection/collection.h"
#include "kit/safe_name.h"
#include "kit/unix_socket.h"

namespace ts::svc {
namespace {

// Bytes read from one connection per wake-up. A module whose socket is full
// waits at most a second for it to be read before its text is lost, so a
// round over hundreds of busy modules must come back to each well within
// that: a module that floods output cannot hold the loop for long.
constexpr std::size_t kReadBudget = 64 * 1024;

}  // namespace

void ModuleStreams::read(ModuleConnection &c, Collection *running)
{
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        std::size_t room = 0;
        char *area = c.decoder.write_area(room);
        const Received got = receive(c.fd.get(), area, std::min(room, budget));
        // An end does not leave the loop by itself: bytes that came with it are still decoded, and
        // only a count of zero returns.
        if (got.ended)
            connections_.close_later(c.fd.get());
        if (got.bytes == 0)
            return;
        // The inner min keeps the unsigned budget from wrapping below zero. With 65536 left and
        // 4096 received, 61440 remain.
        budget -= std::min(got.bytes, budget);
        c.decoder.commit(got.bytes);
        for (;;) {
            auto item = c.decoder.next();
            if (item.kind == ModuleStreamDecoder::Item::kNone)
                break;
            // Returning at once leaves the items still in the decoder unhandled, so a refused
            // connection has no further effect.
            if (!module_item(c, item, running)) {
                connections_.close_later(c.fd.get());
                return;
            }
        }
    }
}

bool ModuleStreams::module_item(ModuleConnection &c, const ModuleStreamDecoder::Item &item,
                                Collection *running)
{
    if (item.kind == ModuleStreamDecoder::Item::kInvalid) {
        log_.line("closed module connection of pid %ld: not a module's stream",
                  static_cast<long>(c.peer.pid));
        return false;
    }
    if (item.kind == ModuleStreamDecoder::Item::kRegistration) {
        // Set before the registry answers; expire_silent closes connections that lack it after
        // their first seconds.
        c.spoke = true;
        ModuleRecord *m =
            registry_.registered(item.registration, c.peer.pid, c.peer.uid, c.peer.gid);
        if (m == nullptr) {
            log_.refused("modules of uid " + std::to_string(c.peer.uid) + ": it has " +
                         std::to_string(Registry::kMaxModulesPerUid) + " already");
            return false;
        }
        // From here on closed() has a module to report; it takes 0 for a connection that never
        // registered.
        c.module_id = m->id;
        log_.line("module '%s' (pid %d) registered, mask 0x%x", printable(m->reg.name).c_str(),
                  m->reg.pid, m->reg.mask);
    } else if (running != nullptr) {
        // Outside a collection a message is dropped and the connection stays open.
        running->on_message(c.module_id, item.type, item.body, Clock::now());
    }
    return true;
}

void ModuleStreams::closed(const ModuleConnection &c)
{
    if (c.module_id == 0)
        return;
    registry_.disconnected(c.module_id);
    // Looked up only after the disconnect, so the line is logged only if the registry still holds
    // the record.
    if (ModuleRecord *r = registry_.find(c.module_id))
        log_.line("module '%s' (pid %d) disconnected", printable(r->reg.name).c_str(), r->reg.pid);
}

void ModuleStreams::release_buffers()
{
    connections_.each([](Watched &w) {
        if (auto *m = std::get_if<ModuleConnection>(&w))
            m->decoder.release();
    });
}

void ModuleStreams::read(DumpConnection &c)
{
    char buf[4096];
    for (;;) {
        const Received got = receive(c.fd.get(), buf, sizeof buf);
        if (got.ended)
            connections_.close_later(c.fd.get());
        if (got.bytes == 0)
            return;
        c.decoder.feed(std::string_view(buf, got.bytes));
        for (;;) {
            auto r = c.decoder.next();
            if (r.kind == TlvStreamDecoder::Record::kNone)
                break;
            if (r.kind == TlvStreamDecoder::Record::kInvalid) {
                connections_.close_later(c.fd.get());
                return;
            }
            // Any valid record counts as speaking, even one whose type is not kTlvDump and is
            // otherwise ignored.
            c.spoke = true;
            if (r.type == kTlvDump)
                dump_registered(c, r.value);
        }
    }
}

void ModuleStreams::dump_registered(const DumpConnection &c, const std::string &file)
{
    // No outcome closes the connection, unlike a module refused at its limit. A file already known
    // is passed over without a log line.
    switch (registrations_.add_socket_line(file, c.peer.uid, c.peer.gid, c.peer.pid)) {
    case DumpRegistrations::Added::kNew:
        log_.line("dump file registered by uid %ld: %s", static_cast<long>(c.peer.uid),
                  printable(file).c_str());
        break;
    case DumpRegistrations::Added::kFull:
        log_.refused("dump-file registrations of uid " + std::to_string(c.peer.uid) + ": it has " +
                     std::to_string(DumpRegistrations::kMaxLinesPerUid) + " already");
        break;
    case DumpRegistrations::Added::kKnown:
        break;
    }
}

}  // namespace ts::svc
