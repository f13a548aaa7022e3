#include "service/service_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "internal/fd_io.h"
#include "kit/path_parts.h"
#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "service/readiness.h"
#include "service/running_note.h"
#include "service/runtime_dirs.h"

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
Watched accepted_as(unique_fd fd, const PeerCredentials &peer, std::uint64_t serial)
{
    Watched watched{std::in_place_type<Connection>};
    auto &c = std::get<Connection>(watched);
    c.fd = std::move(fd);
    c.peer = peer;
    c.serial = serial;
    return watched;
}

// The connection a listener of this kind has just accepted.
Watched accepted(Accepts kind, unique_fd fd, const PeerCredentials &peer, std::uint64_t serial)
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

unique_fd spare_descriptor()
{
    return unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

ServiceLoop::ServiceLoop(RuntimePaths paths, ServeOptions options)
    : paths_(std::move(paths)), options_(std::move(options)), trust_(options_.trusted_uids),
      log_(options_.verbose), modules_(connections_, log_, registry_, registrations_),
      control_(connections_, log_, registry_, registrations_, modules_, paths_, trust_,
               options_.user_deadline)
{
}

void ServiceLoop::pause_accepting()
{
    if (!accepting_)
        return;
    // Out of the poll set, the listeners cannot wake us again and again
    // while the connections wait in their backlogs.
    for (int l : listeners_)
        connections_.pause(l);
    accepting_ = false;
    resume_at_ = Clock::now() + kAcceptPause;
}

void ServiceLoop::resume_accepting()
{
    if (accepting_)
        return;
    if (!reserve_)
        reserve_ = spare_descriptor();
    for (int l : listeners_)
        connections_.resume(l);
    accepting_ = true;
}

void ServiceLoop::out_of_descriptors(int listener)
{
    // Spend the reserve on one waiting connection, so that its peer sees
    // it closed instead of waiting in the backlog, and take the reserve
    // back at once.
    if (reserve_) {
        reserve_.reset();
        unique_fd turned_away(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        bool any = static_cast<bool>(turned_away);
        turned_away.reset();
        reserve_ = spare_descriptor();
        if (any)
            log_.refused("connections: out of file descriptors");
    }
    pause_accepting();
}

void ServiceLoop::turn_away(unique_fd fd, Accepts kind, const std::optional<PeerCredentials> &peer)
{
    std::string who = peer ? "uid " + std::to_string(peer->uid) : "an unknown user";
    log_.refused("connections from " + who + ": not a trusted user");
    // One line to a control client, all that a user we do not serve can
    // make us do.
    if (kind == Accepts::kControl && peer)
        ControlRequests::turn_away(fd.get(), peer->uid);
}

void ServiceLoop::accept_all(const Listener &listener)
{
    const int lfd = listener.fd.get();
    const Accepts kind = listener.accepts;
    while (accepting_) {
        int fd = retry_eintr(
            [&] { return ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (fd < 0) {
            if (errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                out_of_descriptors(lfd);
            return;  // EAGAIN
        }
        unique_fd owned(fd);
        auto peer = peer_credentials(fd);
        if (!peer || !trust_.trusts(peer->uid)) {
            turn_away(std::move(owned), kind, peer);
            continue;
        }
        const std::uint64_t serial = next_serial_++;
        connections_.watch(fd, accepted(kind, std::move(owned), *peer, serial));
        silent_.push_back({Clock::now() + kFirstWordWithin, {fd, serial}});
    }
}

void ServiceLoop::expire_silent(Clock::time_point now)
{
    while (!silent_.empty() && silent_.front().first <= now) {
        auto [fd, serial] = silent_.front().second;
        silent_.pop_front();
        Watched *w = connections_.find(fd);
        Stream *c = w == nullptr ? nullptr : stream_of(*w);
        if (c == nullptr || c->serial != serial || c->spoke)
            continue;
        log_.refused("connections from uid " + std::to_string(c->peer.uid) +
                     " that said nothing within " + std::to_string(kFirstWordWithin.count()) +
                     " s");
        connections_.close_later(fd);
    }
}

void ServiceLoop::close_now(int fd)
{
    std::unique_ptr<Watched> w = connections_.remove(fd);
    if (!w)
        return;
    if (Stream *c = stream_of(*w))
        c->fd.reset();
    // A descriptor is free again: the listeners may take connections.
    resume_accepting();
    if (const auto *m = std::get_if<ModuleConnection>(w.get())) {
        modules_.closed(*m);
        if (Collection *running = control_.running(); running != nullptr && m->module_id != 0)
            running->on_disconnect(m->module_id, Clock::now());
    }
    if (std::holds_alternative<ControlConnection>(*w))
        control_.closed(fd);
}

void ServiceLoop::close_doomed()
{
    for (std::vector<int> now = connections_.take_doomed(); !now.empty();
         now = connections_.take_doomed())
        for (int fd : now)
            close_now(fd);
}

int ServiceLoop::timeout_ms()
{
    Clock::time_point next = Clock::time_point::max();
    auto sooner = [&next](std::optional<Clock::time_point> t) {
        if (t)
            next = std::min(next, *t);
    };
    if (Collection *running = control_.running())
        sooner(running->next_deadline());
    if (!silent_.empty())
        sooner(silent_.front().first);
    if (!accepting_)
        sooner(resume_at_);
    sooner(log_.deadline());
    if (next == Clock::time_point::max())
        return -1;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

void ServiceLoop::read_signals(int fd)
{
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == sizeof info) {
        log_.line("stopping on signal %u", info.ssi_signo);
        if (!stopping_)
            tell_stopping();
        stopping_ = true;
        control_.cancel("the service was stopped");
    }
}

void ServiceLoop::handle(int fd, std::uint32_t events)
{
    Watched *w = connections_.find(fd);
    if (w == nullptr)
        return;
    if (const auto *listener = std::get_if<Listener>(w)) {
        accept_all(*listener);
        return;
    }
    Stream *c = stream_of(*w);
    if (c == nullptr) {
        read_signals(fd);
        return;
    }
    if ((events & EPOLLOUT) != 0)
        connections_.flush(*c);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0 || c->closing)
        return;
    if (auto *m = std::get_if<ModuleConnection>(w))
        modules_.read(*m, control_.running());
    else if (auto *d = std::get_if<DumpConnection>(w))
        modules_.read(*d);
    else
        control_.read(std::get<ControlConnection>(*w));
}

void ServiceLoop::listen(const std::string &path, Accepts kind)
{
    // The directory passed the checks: nobody else can put anything at the
    // path between the bind and the look at what it made.
    unique_fd listener = listen_at(path);
    std::string name = name_of(path);
    struct stat st {};
    ::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    sockets_.emplace_back(name, st.st_ino);
    int lfd = listener.get();
    connections_.watch(lfd, Listener{std::move(listener), kind});
    listeners_.push_back(lfd);
}

void ServiceLoop::start_listening()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    unique_fd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    int sfd = signals.get();
    connections_.watch(sfd, SignalSource{std::move(signals)});
    listen(paths_.module_socket, Accepts::kModule);
    listen(paths_.dump_socket, Accepts::kDump);
    listen(paths_.control_socket, Accepts::kControl);
}

void ServiceLoop::remove_sockets()
{
    // Our sockets only: a newer service may have taken a path over.
    for (auto &[name, ino] : sockets_) {
        struct stat st {};
        if (::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_ino == ino)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
    }
}

void ServiceLoop::start()
{
    // Each module takes a socket, and one more descriptor for its output
    // file while a collection runs.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    reserve_ = spare_descriptor();
    service_dir_ = prepare_runtime_dirs(paths_);
    control_.set_service_dir(service_dir_.get());
    // Everything else the service makes (bundles, notes) is its own, and
    // is given modes explicitly where others must reach it.
    ::umask(077);
    for (const std::string &left : cut_short_leftovers(service_dir_.get()))
        log_.line("an earlier collection did not finish: %s is partial", printable(left).c_str());
    connections_.open();
    start_listening();
}

bool ServiceLoop::round(std::vector<epoll_event> &events)
{
    int n = connections_.wait(events, timeout_ms());
    if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "techsupport serve: epoll_wait: %s\n", std::strerror(errno));
        return false;
    }
    for (int i = 0; i < n; ++i)
        handle(events[i].data.fd, events[i].events);
    close_doomed();
    Clock::time_point now = Clock::now();
    expire_silent(now);
    if (!accepting_ && now >= resume_at_)
        resume_accepting();
    log_.refusals_due(now);
    control_.tick(now);
    close_doomed();
    return true;
}

int ServiceLoop::run()
{
    try {
        start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport serve: %s\n", e.what());
        for (auto &[name, ino] : sockets_)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
        return 1;
    }
    log_.line("listening on %s", paths_.module_socket.c_str());
    tell_ready(paths_);
    std::vector<epoll_event> events(kMaxEvents);
    while (!(stopping_ && control_.running() == nullptr))
        if (!round(events))
            break;
    remove_sockets();
    // Flush replies to clients still connected (best effort, no waiting).
    connections_.flush_all_now();
    log_.line("stopped");
    return 0;
}

}  // namespace ts::svc
