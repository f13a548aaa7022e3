/*
 * Plays the service's side of the library's sockets inside the driver's own process. ModuleEnd
 * accepts module connections, decodes their registrations and messages and sends events back;
 * DumpEnd gathers the values of records sent to the other socket. Nothing here runs in the
 * background: bytes are taken in only when poll() or records() is called, and run_until()
 * alternates poll() with the module's event loop so that both sides advance on one thread.
 */
#include "service_end.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver.h"

namespace ts::test::driver {
namespace {

// Status 3 keeps a failed set-up apart from a failed expectation (1) and a missing shim (2).
[[noreturn]] void setup_failed(const std::string &what)
{
    std::fprintf(stderr, "driver set-up: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(3);
}

int listen_below_root(const char *name)
{
    make_runtime_dir();
    const std::string path = tmp_root() + "/mng/tech_support/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit as well: with the 108 bytes Linux gives sun_path, the
    // longest path is 107 characters.
    if (path.size() >= sizeof addr.sun_path)
        setup_failed("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that the accept loops end once no connection is waiting instead of stalling
    // the driver.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0)
        setup_failed("listening on " + path);
    return fd;
}

// Appends what fd has for us; false once the peer has closed.
bool read_into(int fd, char *area, std::size_t room, std::size_t &got)
{
    // True with got at 0 means nothing is waiting; errors other than EAGAIN and EINTR count as a
    // closed peer. room must not be 0, because recv would then return 0 and look like a close.
    got = 0;
    for (;;) {
        ssize_t n = ::recv(fd, area, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

}  // namespace

void make_runtime_dir()
{
    // The parent comes first, and an existing directory is accepted, so both ends can be set up
    // under one root.
    for (const char *dir : {"/mng", "/mng/tech_support"})
        if (::mkdir((tmp_root() + dir).c_str(), 0777) != 0 && errno != EEXIST)
            setup_failed(std::string("mkdir ") + dir);
}

ModuleEnd::ModuleEnd() : listener_(listen_below_root(".tech_mdl_listen")) {}

ModuleEnd::~ModuleEnd()
{
    for (const auto &c : conns_)
        if (c->fd >= 0)
            ::close(c->fd);
    ::close(listener_);
}

void ModuleEnd::poll()
{
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        // Each connection is an object of its own, so a pointer from latest() stays valid when
        // later connections are added.
        conns_.push_back(std::make_unique<ModuleConnection>());
        conns_.back()->fd = fd;
    }
    for (const auto &c : conns_) {
        while (c->open) {
            std::size_t room = 0, got = 0;
            char *area = c->decoder.write_area(room);
            c->open = read_into(c->fd, area, room, got);
            if (!c->open) {
                ::close(c->fd);
                // Marks the descriptor as gone, so the destructor does not close it again and
                // owns() does not claim a reused number.
                c->fd = -1;
            }
            if (got == 0)
                break;
            c->decoder.commit(got);
            // One read may complete several items or none; all complete ones are taken before the
            // next read, and a partial one waits in the decoder.
            for (auto item = c->decoder.next();
                 item.kind != ts::svc::ModuleStreamDecoder::Item::kNone; item = c->decoder.next()) {
                if (item.kind == ts::svc::ModuleStreamDecoder::Item::kRegistration) {
                    c->registered = true;
                    c->registration = item.registration;
                } else if (item.kind == ts::svc::ModuleStreamDecoder::Item::kMessage) {
                    c->types.push_back(item.type);
                    c->bodies.emplace_back(item.body);
                }
            }
        }
    }
}

ModuleConnection *ModuleEnd::latest()
{
    // The newest connection is returned even when it has closed, so callers check open.
    return conns_.empty() ? nullptr : conns_.back().get();
}

bool ModuleEnd::send_event(std::int32_t type, std::string_view body)
{
    ModuleConnection *c = latest();
    if (c == nullptr || !c->open)
        return false;
    const std::string bytes = ts::svc::encode_message(type, body);
    // A short send counts as failure, and MSG_NOSIGNAL turns a vanished peer into an error return
    // instead of SIGPIPE.
    return ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void ModuleEnd::close_latest()
{
    if (ModuleConnection *c = latest(); c != nullptr && c->fd >= 0) {
        ::close(c->fd);
        // The entry stays in the list, so the messages it received can still be read.
        c->fd = -1;
        c->open = false;
    }
}

bool ModuleEnd::owns(int fd) const
{
    if (fd == listener_)
        return true;
    for (const auto &c : conns_)
        if (c->fd == fd)
            return true;
    return false;
}

bool run_until(kx_thread_master *master, ModuleEnd &end, const std::function<bool()> &done,
               int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Polling comes before the test so that done() sees the latest messages, and the test
        // before the deadline, so that even a timeout of 0 checks once.
        end.poll();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        kx_thread_run_once(master, 10);
    }
}

DumpEnd::DumpEnd() : listener_(listen_below_root(".tech_listen")) {}

DumpEnd::~DumpEnd()
{
    for (int fd : fds_)
        ::close(fd);
    ::close(listener_);
}

const std::vector<std::string> &DumpEnd::records()
{
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        fds_.push_back(fd);
        // fds_ and decoders_ grow together: index i pairs a connection with the decoder that holds
        // its unfinished record between calls.
        decoders_.emplace_back();
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        char buf[4096];
        std::size_t got = 0;
        while (read_into(fds_[i], buf, sizeof buf, got) && got > 0) {
            decoders_[i].feed(std::string_view(buf, got));
            for (auto r = decoders_[i].next(); r.kind == ts::svc::TlvStreamDecoder::Record::kRecord;
                 r = decoders_[i].next())
                records_.push_back(r.value);
        }
    }
    // The list accumulates over calls, grouped by connection within each call and not by time of
    // arrival across connections.
    return records_;
}

}  // namespace ts::test::driver
