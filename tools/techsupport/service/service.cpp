// The loop: listeners, signals and every accepted connection in one epoll
// set; accepting within the descriptors there are, sending what waits,
// closing, and the deadlines.
#include "service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "service/running_note.h"
#include "service/runtime_dirs.h"
#include "service/service_loop.h"

namespace ts::svc {
namespace {

// Ready descriptors taken from one wait: room for every busy module at once.
constexpr int kMaxEvents = 256;
// A connection says what it is (a module's registration record, a first
// registration, a control request) within this time, or is closed: idle
// connections must not hold the service's descriptors.
constexpr std::chrono::seconds kFirstWordWithin{10};
// Out of descriptors, the listeners rest this long unless one closes first.
constexpr std::chrono::seconds kAcceptPause{1};

// A connection of type Connection made in its place in the variant, so that
// no moved-from temporary is left to destroy (which GCC 12's release build
// took for a string used uninitialised).
template <typename Connection>
Watched accepted_as(Fd fd, const PeerCredentials &peer, std::uint64_t serial)
{
    Watched watched{std::in_place_type<Connection>};
    auto &c = std::get<Connection>(watched);
    c.fd = std::move(fd);
    c.peer = peer;
    c.serial = serial;
    return watched;
}

// The connection a listener of this kind has just accepted.
Watched accepted(Accepts kind, Fd fd, const PeerCredentials &peer, std::uint64_t serial)
{
    switch (kind) {
    case Accepts::kModule:
        return accepted_as<ModuleConnection>(std::move(fd), peer, serial);
    case Accepts::kDump:
        return accepted_as<DumpConnection>(std::move(fd), peer, serial);
    case Accepts::kControl:
        break;
    }
    return accepted_as<ControlConnection>(std::move(fd), peer, serial);
}

}  // namespace

void Service::log(const char *fmt, ...)
{
    if (!options_.verbose)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "techsupport serve: %s\n", text);
}

Watched &Service::watch(int fd, Watched watched)
{
    auto w = std::make_unique<Watched>(std::move(watched));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    Watched &added = *w;
    conns_[fd] = std::move(w);
    return added;
}

void Service::update_events(Stream &c)
{
    epoll_event ev{};
    ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    ev.data.fd = c.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

void Service::refused(const std::string &what)
{
    refusals_.note(what);
    if (auto line = refusals_.due(Clock::now()))
        log("%s", line->c_str());
}

void Service::pause_accepting()
{
    if (!accepting_)
        return;
    // Out of the poll set, the listeners cannot wake us again and again
    // while the connections wait in their backlogs.
    for (int l : listeners_)
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l, nullptr);
    accepting_ = false;
    resume_at_ = Clock::now() + kAcceptPause;
}

void Service::resume_accepting()
{
    if (accepting_)
        return;
    if (!reserve_)
        reserve_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int l : listeners_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, l, &ev);
    }
    accepting_ = true;
}

void Service::out_of_descriptors(int listener)
{
    // Spend the reserve on one waiting connection, so that its peer sees
    // it closed instead of waiting in the backlog, and take the reserve
    // back at once.
    if (reserve_) {
        reserve_.reset();
        Fd turned_away(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        bool any = turned_away.valid();
        turned_away.reset();
        reserve_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (any)
            refused("connections: out of file descriptors");
    }
    pause_accepting();
}

void Service::accept_all(const Listener &listener)
{
    const int lfd = listener.fd.get();
    const Accepts kind = listener.accepts;
    while (accepting_) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                out_of_descriptors(lfd);
            return;  // EAGAIN
        }
        Fd owned(fd);
        auto peer = peer_credentials(fd);
        if (!peer || !trust_.trusts(peer->uid)) {
            refuse_untrusted(std::move(owned), kind, peer);
            continue;
        }
        const std::uint64_t serial = next_serial_++;
        watch(fd, accepted(kind, std::move(owned), *peer, serial));
        silent_.push_back({Clock::now() + kFirstWordWithin, {fd, serial}});
    }
}

void Service::expire_silent(Clock::time_point now)
{
    while (!silent_.empty() && silent_.front().first <= now) {
        auto [fd, serial] = silent_.front().second;
        silent_.pop_front();
        auto it = conns_.find(fd);
        Stream *c = it == conns_.end() ? nullptr : stream_of(*it->second);
        if (c == nullptr || c->serial != serial || c->spoke)
            continue;
        refused("connections from uid " + std::to_string(c->peer.uid) +
                " that said nothing within " + std::to_string(kFirstWordWithin.count()) + " s");
        close_later(fd);
    }
}

bool Service::queue(Stream &c, const std::string &bytes)
{
    if (c.closing)
        return false;
    c.out += bytes;
    flush(c);
    return !c.closing || !c.out.empty();
}

void Service::flush(Stream &c)
{
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            c.out.clear();
            c.closing = true;
            close_later(c.fd.get());
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.closing)
        close_later(c.fd.get());
    update_events(c);
}

void Service::close_now(int fd)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return;
    std::unique_ptr<Watched> w = std::move(it->second);
    conns_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (Stream *c = stream_of(*w))
        c->fd.reset();
    // A descriptor is free again: the listeners may take connections.
    resume_accepting();
    if (auto *m = std::get_if<ModuleConnection>(w.get()); m != nullptr && m->module_id != 0) {
        registry_.disconnected(m->module_id);
        if (ModuleRecord *r = registry_.find(m->module_id))
            log("module '%s' (pid %d) disconnected", printable(r->reg.name).c_str(), r->reg.pid);
        if (collection_)
            collection_->on_disconnect(m->module_id, Clock::now());
    }
    if (std::holds_alternative<ControlConnection>(*w) && fd == collector_fd_) {
        collector_fd_ = -1;
        if (collection_)
            collection_->cancel("the requester went away", Clock::now());
    }
}

void Service::close_doomed()
{
    while (!doomed_.empty()) {
        std::vector<int> now;
        now.swap(doomed_);
        for (int fd : now)
            close_now(fd);
    }
}

int Service::timeout_ms() const
{
    Clock::time_point next = Clock::time_point::max();
    auto sooner = [&next](std::optional<Clock::time_point> t) {
        if (t)
            next = std::min(next, *t);
    };
    if (collection_)
        sooner(collection_->next_deadline());
    if (!silent_.empty())
        sooner(silent_.front().first);
    if (!accepting_)
        sooner(resume_at_);
    sooner(refusals_.deadline());
    if (next == Clock::time_point::max())
        return -1;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

void Service::read_signals(int fd)
{
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == sizeof info) {
        log("stopping on signal %u", info.ssi_signo);
        stopping_ = true;
        if (collection_)
            collection_->cancel("the service was stopped", Clock::now());
    }
}

void Service::handle(int fd, std::uint32_t events)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return;
    Watched &w = *it->second;
    if (const auto *listener = std::get_if<Listener>(&w)) {
        accept_all(*listener);
        return;
    }
    Stream *c = stream_of(w);
    if (c == nullptr) {
        read_signals(fd);
        return;
    }
    if ((events & EPOLLOUT) != 0)
        flush(*c);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0 || c->closing)
        return;
    if (auto *m = std::get_if<ModuleConnection>(&w))
        read_module(*m);
    else if (auto *d = std::get_if<DumpConnection>(&w))
        read_dump(*d);
    else
        read_control(std::get<ControlConnection>(w));
}

void Service::start_listening()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    Fd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    int sfd = signals.get();
    watch(sfd, SignalSource{std::move(signals)});
    for (auto [path, kind] : {std::pair{paths_.module_socket, Accepts::kModule},
                              std::pair{paths_.dump_socket, Accepts::kDump},
                              std::pair{paths_.control_socket, Accepts::kControl}}) {
        // The directory passed the checks: nobody else can put anything
        // at the path between the bind and the look at what it made.
        Fd listener = listen_at(path);
        std::string name = path.substr(path.rfind('/') + 1);
        struct stat st {};
        ::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        sockets_.emplace_back(name, st.st_ino);
        int lfd = listener.get();
        watch(lfd, Listener{std::move(listener), kind});
        listeners_.push_back(lfd);
    }
}

void Service::remove_sockets()
{
    // Our sockets only: a newer service may have taken a path over.
    for (auto &[name, ino] : sockets_) {
        struct stat st {};
        if (::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_ino == ino)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
    }
}

int Service::run()
{
    try {
        // Each module takes a socket, and one more descriptor for its output
        // file while a collection runs.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        reserve_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        service_dir_ = prepare_runtime_dirs(paths_);
        // Everything else the service makes (bundles, notes) is its own, and
        // is given modes explicitly where others must reach it.
        ::umask(077);
        for (const std::string &left : cut_short_leftovers(service_dir_.get()))
            log("an earlier collection did not finish: %s is partial", printable(left).c_str());
        epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_)
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
        start_listening();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport serve: %s\n", e.what());
        for (auto &[name, ino] : sockets_)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
        return 1;
    }
    log("listening on %s", paths_.module_socket.c_str());
    std::vector<epoll_event> events(kMaxEvents);
    while (!(stopping_ && !collection_)) {
        int n = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, timeout_ms());
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "techsupport serve: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i)
            handle(events[i].data.fd, events[i].events);
        close_doomed();
        Clock::time_point now = Clock::now();
        expire_silent(now);
        if (!accepting_ && now >= resume_at_)
            resume_accepting();
        if (auto line = refusals_.due(now))
            log("%s", line->c_str());
        if (collection_)
            collection_->on_tick(now);
        if (collection_ && collection_->done())
            finish_collection();
        close_doomed();
    }
    remove_sockets();
    // Flush replies to clients still connected (best effort, no waiting).
    for (auto &[fd, w] : conns_)
        if (Stream *c = stream_of(*w); c != nullptr && !c->out.empty())
            (void)::send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    log("stopped");
    return 0;
}

int serve(const RuntimePaths &paths, const ServeOptions &options)
{
    return Service(paths, options).run();
}

}  // namespace ts::svc
