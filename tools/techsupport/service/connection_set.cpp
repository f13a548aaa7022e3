/*
 * Ties an epoll instance to a map from descriptor to owned entry, and sends output through a
 * buffer per connection. Bytes added by queue or reply go out in flush; what the socket does not
 * take stays in out with EPOLLOUT requested, so the caller's loop must flush again once the socket
 * is writable. A finished or failed connection is only marked here: the caller takes the marks
 * with take_doomed.
 */
#include "service/connection_set.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/fd_io.h"
#include "wire/control.h"

namespace ts::svc {

void ConnectionSet::open()
{
    epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
}

Watched &ConnectionSet::watch(int fd, Watched watched)
{
    auto w = std::make_unique<Watched>(std::move(watched));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    // The map holds a pointer to the entry, so this reference stays valid while other descriptors
    // come and go, until fd itself is removed.
    Watched &added = *w;
    conns_[fd] = std::move(w);
    return added;
}

Watched *ConnectionSet::find(int fd)
{
    auto it = conns_.find(fd);
    return it == conns_.end() ? nullptr : it->second.get();
}

ModuleConnection *ConnectionSet::module(std::uint64_t id)
{
    for (auto &[fd, w] : conns_)
        if (auto *c = std::get_if<ModuleConnection>(w.get());
            c != nullptr && c->module_id == id && !c->closing)
            return c;
    return nullptr;
}

ControlConnection *ConnectionSet::control(int fd)
{
    Watched *w = find(fd);
    return w == nullptr ? nullptr : std::get_if<ControlConnection>(w);
}

std::unique_ptr<Watched> ConnectionSet::remove(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return nullptr;
    // Ownership moves out before the erase, so the descriptor is still open when epoll is told to
    // drop it.
    std::unique_ptr<Watched> w = std::move(it->second);
    conns_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    return w;
}

void ConnectionSet::pause(int fd)
{
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ConnectionSet::resume(int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

int ConnectionSet::wait(std::vector<epoll_event> &events, int timeout_ms)
{
    return ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
}

void ConnectionSet::update_events(Stream &c)
{
    epoll_event ev{};
    // The set is level-triggered: EPOLLOUT requested with nothing to send would wake the loop at
    // once, round after round.
    ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    ev.data.fd = c.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

bool ConnectionSet::queue(Stream &c, const std::string &bytes)
{
    if (c.closing)
        return false;
    c.out += bytes;
    flush(c);
    return !c.closing || !c.out.empty();
}

void ConnectionSet::reply(Stream &c, const nlohmann::json &j, bool then_close)
{
    c.out += json_text(j) + "\n";
    // Set before the flush, which marks the connection as soon as out is empty.
    if (then_close)
        c.closing = true;
    flush(c);
}

void ConnectionSet::flush(Stream &c)
{
    while (!c.out.empty()) {
        ssize_t n = retry_eintr([&] {
            return ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            c.out.clear();
            c.closing = true;
            close_later(c.fd.get());
            return;
        }
        // A short send keeps the rest: of 10 bytes with 4 taken, 6 go into the next send, until
        // the socket is full.
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.closing)
        close_later(c.fd.get());
    update_events(c);
}

void ConnectionSet::flush_all_now()
{
    for (auto &[fd, w] : conns_)
        if (Stream *c = stream_of(*w); c != nullptr && !c->out.empty())
            (void)::send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::vector<int> ConnectionSet::take_doomed()
{
    std::vector<int> now;
    // The swap empties doomed_, so a descriptor marked while the caller works through this list
    // waits for the next call.
    now.swap(doomed_);
    return now;
}

}  // namespace ts::svc
