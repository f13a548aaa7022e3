/*
 * Runs an epoll loop that serves modules, dump registrations and control clients over three Unix
 * sockets and drives at most one collection at a time. Polled descriptors are Connections in
 * conns_; handle() passes a ready one to the reader of its kind. Messages from modules go to the
 * running collection, whose hooks send bytes back to modules and progress to the client that
 * asked. Closing is deferred: a connection given up goes into doomed_, and close_doomed() destroys
 * it between steps of the loop, so references held by callers stay valid until then.
 */
#include "service.h"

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
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "collection.h"
#include "control.h"
#include "dump_registrations.h"
#include "internal/checked_dir.h"
#include "peer_credentials.h"
#include "refusal_log.h"
#include "registry.h"
#include "runtime_dirs.h"
#include "safe_name.h"
#include "unix_socket.h"

namespace tsvc {
namespace {

// Bytes read from one connection per wake-up. A module whose socket is full
// waits at most a second for it to be read before its text is lost, so a
// round over hundreds of busy modules must come back to each well within
// that: a module that floods output cannot hold the loop for long.
constexpr std::size_t kReadBudget = 64 * 1024;
// Ready descriptors taken from one wait: room for every busy module at once.
constexpr int kMaxEvents = 256;
// A connection says what it is (a module's registration record, a first
// registration, a control request) within this time, or is closed: idle
// connections must not hold the service's descriptors.
constexpr std::chrono::seconds kFirstWordWithin{10};
// Out of descriptors, the listeners rest this long unless one closes first.
constexpr std::chrono::seconds kAcceptPause{1};
// Where the service notes the bundle of a collection while it runs: a
// service that finds it at start had one cut short by a crash.
constexpr const char *kRunningNote = ".techsupport_collecting";

// Each socket has a listener kind, which only accepts, and a kind for the connections it yields;
// handle() maps the first to the second.
enum class Kind {
    kModuleListener,
    kDumpListener,
    kControlListener,
    kSignals,
    kModule,
    kDump,
    kControl
};

// State of one polled descriptor. Listeners and the signal descriptor have one too, but use little
// beyond kind, fd and serial. The decoders are per connection because a read may end in the middle
// of a record or line, and the rest comes with a later wake-up.
struct Connection {
    Kind kind;
    Fd fd;
    PeerCredentials peer;
    std::uint64_t serial = 0;  // tells a connection from a later one on the same descriptor
    bool spoke = false;        // it registered, or sent a request
    std::string out;           // bytes waiting to be sent
    bool closing = false;      // close once out is sent
    // kModule
    ModuleStreamDecoder module_stream;
    // Zero until the module registers; close_now() then has no record to mark as disconnected.
    std::uint64_t module_id = 0;
    // kDump
    TlvStreamDecoder tlv_stream;
    // kControl
    LineBuffer lines;
    // Only this client may cancel; a cancel from any other is ignored without a reply.
    bool collector = false;  // this client asked for the running collection
};

// State of one run of the service. The descriptors start out empty and are filled by run(), which
// must set epoll_ before the first watch() and service_dir_ before the running note or the sockets
// are touched.
class Service {
public:
    // trust_ reads the member options_, not the parameter, which has been moved from by then.
    // Members are initialised in the order of declaration, so options_ must stay declared before
    // trust_.
    Service(RuntimePaths paths, ServeOptions options)
        : paths_(std::move(paths)), options_(std::move(options)), trust_(options_.trusted_uids)
    {
    }
    int run();

private:
    // The format is argument 2 and the values start at 3 because the implicit this counts as
    // argument 1.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    Connection &watch(int fd, Kind kind, Fd owned = Fd(), PeerCredentials peer = {});
    void update_events(Connection &c);
    void accept_all(int listener, Kind kind);
    void refuse_untrusted(Fd fd, Kind kind, const std::optional<PeerCredentials> &peer);
    void out_of_descriptors(int listener);
    void pause_accepting();
    void resume_accepting();
    void refused(const std::string &what);
    void expire_silent(Clock::time_point now);
    void note_running(const std::string &bundle);
    void report_cut_short();
    void handle(int fd, std::uint32_t events);
    void read_module(Connection &c);
    void read_dump(Connection &c);
    void read_control(Connection &c);
    void control_request(Connection &c, const nlohmann::json &request);
    void start_collection(Connection &c, const nlohmann::json &request);
    void reply(Connection &c, const nlohmann::json &j, bool then_close = false);
    bool queue(Connection &c, const std::string &bytes);
    void flush(Connection &c);
    // The descriptor stays open until close_now(), so its number cannot be reused while events of
    // the same wake-up are still being handled. Adding it twice does no harm: the second close
    // finds nothing in conns_.
    void close_later(int fd) { doomed_.push_back(fd); }
    void close_now(int fd);
    void close_doomed();
    void finish_collection();
    nlohmann::json modules_json();
    Connection *module_connection(std::uint64_t id);
    std::vector<std::string> known_names() const;
    int timeout_ms() const;

    RuntimePaths paths_;
    ServeOptions options_;
    TrustPolicy trust_;
    Fd service_dir_;  // mng/tech_support, checked
    Fd epoll_;
    std::map<int, std::unique_ptr<Connection>> conns_;
    std::vector<int> doomed_;
    std::vector<std::pair<std::string, ino_t>>
        sockets_;  // names in service_dir_, to remove at exit
    // Listed apart from conns_ so that a pause takes just these out of the poll set.
    std::vector<int> listeners_;
    Registry registry_;
    DumpRegistrations registrations_;
    std::unique_ptr<Collection> collection_;
    // -1 when no client waits for the collection; it is never a key of conns_, so lookups with it
    // find nothing.
    int collector_fd_ = -1;
    Fd reserve_;  // a descriptor kept back for refusing connections when out of them
    bool accepting_ = true;
    // Has a meaning only while accepting_ is false.
    Clock::time_point resume_at_;
    // Connections that have not spoken yet, by the time they must have.
    std::deque<std::pair<Clock::time_point, std::pair<int, std::uint64_t>>> silent_;
    std::uint64_t next_serial_ = 1;
    RefusalLog refusals_;
    // Ends the loop only once no collection is left, so a cancelled one is still finished and
    // reported.
    bool stopping_ = false;
};

void Service::log(const char *fmt, ...)
{
    if (!options_.verbose)
        return;
    // vsnprintf() cuts a longer message to 1023 characters and ends it with a null.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "techsupport serve: %s\n", text);
}

// fd is passed beside its owner because the signal descriptor and the listeners are named by
// number after they have been moved. If epoll refuses the descriptor, the exception destroys the
// new Connection, which closes an owned descriptor, and conns_ is left as it was.
Connection &Service::watch(int fd, Kind kind, Fd owned, PeerCredentials peer)
{
    auto c = std::make_unique<Connection>();
    c->kind = kind;
    c->fd = std::move(owned);
    c->peer = peer;
    c->serial = next_serial_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    // Taken before the pointer is moved into the map; the object itself stays where it is, so the
    // reference remains valid.
    Connection &added = *c;
    conns_[fd] = std::move(c);
    return added;
}

// EPOLLOUT is requested only while bytes wait. An idle socket is nearly always writable, and with
// level-triggered polling it would wake the loop again and again.
void Service::update_events(Connection &c)
{
    epoll_event ev{};
    ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    ev.data.fd = c.fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

// Counts the refusal first, then logs a line only if one is due. What is held back comes out
// later: timeout_ms() wakes the loop for it and run() asks again.
void Service::refused(const std::string &what)
{
    refusals_.note(what);
    if (auto line = refusals_.due(Clock::now()))
        log("%s", line->c_str());
}

// Owns the descriptor, so the connection closes on return whether or not the line could be sent.
// Module and dump peers, and those whose uid is unknown, are closed without a word.
void Service::refuse_untrusted(Fd fd, Kind kind, const std::optional<PeerCredentials> &peer)
{
    std::string who = peer ? "uid " + std::to_string(peer->uid) : "an unknown user";
    refused("connections from " + who + ": not a trusted user");
    if (kind != Kind::kControl || !peer)
        return;
    // One line, sent without waiting and without reading anything: all
    // that a user we do not serve can make us do.
    std::string uid = std::to_string(peer->uid);
    std::string line =
        json_text({{"type", "untrusted"},
                   {"message", "this service does not serve uid " + uid +
                                   ": it serves root, its own uid (" + std::to_string(::geteuid()) +
                                   ") and the uids given to `techsupport serve --trust-uid`. "
                                   "Ask whoever runs the service to add --trust-uid " +
                                   uid + ", or run this command as root"}}) +
        "\n";
    (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Service::pause_accepting()
{
    // A second shortage during a pause must not push resume_at_ further back, nor remove the
    // listeners twice.
    if (!accepting_)
        return;
    // Out of the poll set, the listeners cannot wake us again and again
    // while the connections wait in their backlogs.
    for (int l : listeners_)
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, l, nullptr);
    accepting_ = false;
    resume_at_ = Clock::now() + kAcceptPause;
}

// Called when the pause is over and from close_now(), since a closed connection frees a descriptor
// early. It changes nothing while the service is accepting.
void Service::resume_accepting()
{
    if (accepting_)
        return;
    // Reopening the reserve may have failed during the shortage. It is retried before the
    // listeners return, so that a new connection does not take the freed descriptor first.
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
        // The order matters: with 1024 of 1024 descriptors in use, this leaves 1023, the accept
        // fills the last one, and closing that connection makes room to open the reserve again.
        reserve_.reset();
        Fd turned_away(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        // Noted before the reset, after which turned_away can no longer tell whether a connection
        // was there.
        bool any = turned_away.valid();
        turned_away.reset();
        reserve_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (any)
            refused("connections: out of file descriptors");
    }
    pause_accepting();
}

// Empties the backlog until accept4() would block. The loop tests accepting_ because one listener
// may start a pause while an event for another, fetched in the same wake-up, is still to be
// handled; that one then accepts nothing.
void Service::accept_all(int listener, Kind kind)
{
    while (accepting_) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a peer that gave up while waiting, says nothing about the
            // next connection in the backlog.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                out_of_descriptors(listener);
            return;  // EAGAIN
        }
        // Owned at once, so that each way out of this round closes it or hands it on.
        Fd owned(fd);
        auto peer = peer_credentials(fd);
        // A peer whose credentials cannot be read is refused like one that is not trusted.
        if (!peer || !trust_.trusts(peer->uid)) {
            refuse_untrusted(std::move(owned), kind, peer);
            continue;
        }
        Connection &c = watch(fd, kind, std::move(owned), *peer);
        // The delay is the same for all, so adding at the back keeps silent_ in order of deadline,
        // and both expire_silent() and timeout_ms() need only look at the front.
        silent_.push_back({Clock::now() + kFirstWordWithin, {fd, c.serial}});
    }
}

void Service::expire_silent(Clock::time_point now)
{
    while (!silent_.empty() && silent_.front().first <= now) {
        // Copied out, because pop_front() destroys the entry.
        auto [fd, serial] = silent_.front().second;
        silent_.pop_front();
        auto it = conns_.find(fd);
        // Entries are not removed when a connection speaks or closes, so outdated ones end here.
        // The serial tells whether the descriptor number now belongs to a later connection, which
        // has its own entry and its own 10 seconds.
        if (it == conns_.end() || it->second->serial != serial || it->second->spoke)
            continue;
        refused("connections from uid " + std::to_string(it->second->peer.uid) +
                " that said nothing within " + std::to_string(kFirstWordWithin.count()) + " s");
        close_later(fd);
    }
}

// False means the bytes will not go out: the connection was already closing, or the send failed.
// Bytes the socket cannot take yet count as success and wait in out.
bool Service::queue(Connection &c, const std::string &bytes)
{
    if (c.closing)
        return false;
    c.out += bytes;
    flush(c);
    // After a failed send flush() leaves closing set and out empty, which is the one case that
    // gives false here.
    return !c.closing || !c.out.empty();
}

// Sends what the socket takes now without blocking; update_events() arranges for the rest. With
// 10000 bytes waiting and 4096 taken, 5904 stay in out for the next EPOLLOUT.
void Service::flush(Connection &c)
{
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // The peer can no longer be reached. Its bytes are dropped, and closing keeps handle()
            // from reading it before it is destroyed.
            c.out.clear();
            c.closing = true;
            close_later(c.fd.get());
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // The last bytes of a final reply are out, so the close that reply() asked for can now happen.
    if (c.out.empty() && c.closing)
        close_later(c.fd.get());
    update_events(c);
}

// Adds one JSON object and a newline, the framing of the control protocol.
void Service::reply(Connection &c, const nlohmann::json &j, bool then_close)
{
    c.out += json_text(j) + "\n";
    // Must come before flush(), which schedules the close when it finds out empty and closing set.
    // Set afterwards, a reply sent in one go would leave the connection open.
    if (then_close)
        c.closing = true;
    flush(c);
}

// Searches by id, since a module that reconnects comes in on another descriptor. Closing
// connections are passed over, so the send hook reports failure for them. Null when there is none.
Connection *Service::module_connection(std::uint64_t id)
{
    for (auto &[fd, c] : conns_)
        if (c->kind == Kind::kModule && c->module_id == id && !c->closing)
            return c.get();
    return nullptr;
}

// Includes disconnected modules whose records are still kept, so that finish() also gets the names
// of modules that have left.
std::vector<std::string> Service::known_names() const
{
    std::vector<std::string> names;
    for (const ModuleRecord &m : registry_.all())
        names.push_back(m.reg.name);
    return names;
}

// Takes at most 64 KiB per call and decodes after each read. Stopping at the budget loses nothing:
// epoll is level-triggered and reports the unread rest at the next wait, after the other ready
// connections have had their turn.
void Service::read_module(Connection &c)
{
    std::size_t budget = kReadBudget;
    while (budget > 0) {
        std::size_t room = 0;
        char *area = c.module_stream.write_area(room);
        ssize_t n = ::recv(c.fd.get(), area, std::min(room, budget), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero is the end of the stream; a negative value here is a real error, as the harmless
        // ones were dealt with above.
        if (n <= 0) {
            close_later(c.fd.get());
            return;
        }
        budget -= static_cast<std::size_t>(std::min<ssize_t>(n, static_cast<ssize_t>(budget)));
        c.module_stream.commit(static_cast<std::size_t>(n));
        // One read may complete several items or none, so the decoder is emptied before more is
        // read.
        for (;;) {
            auto item = c.module_stream.next();
            if (item.kind == ModuleStreamDecoder::Item::kNone)
                break;
            if (item.kind == ModuleStreamDecoder::Item::kInvalid) {
                log("closed module connection of pid %ld: not a module's stream",
                    static_cast<long>(c.peer.pid));
                close_later(c.fd.get());
                return;
            }
            if (item.kind == ModuleStreamDecoder::Item::kRegistration) {
                c.spoke = true;
                ModuleRecord *m =
                    registry_.registered(item.registration, c.peer.pid, c.peer.uid, c.peer.gid);
                if (m == nullptr) {
                    // The registry refuses when the uid is at its limit and none of its records
                    // can make room; the connection is then of no use.
                    refused("modules of uid " + std::to_string(c.peer.uid) + ": it has " +
                            std::to_string(Registry::kMaxModulesPerUid) + " already");
                    close_later(c.fd.get());
                    return;
                }
                // The id is kept rather than the record's address: later lookups go through
                // find(), which gives null once the record has been dropped.
                c.module_id = m->id;
                log("module '%s' (pid %d) registered, mask 0x%x", printable(m->reg.name).c_str(),
                    m->reg.pid, m->reg.mask);
            } else if (collection_) {
                // Anything but a registration that arrives while no collection runs is dropped.
                collection_->on_message(c.module_id, item.type, item.body, Clock::now());
            }
        }
    }
}

// Feeds the bytes to the record decoder and registers each dump record. An invalid record ends the
// connection, and with it the records behind it.
void Service::read_dump(Connection &c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close_later(c.fd.get());
            return;
        }
        c.tlv_stream.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        for (;;) {
            auto r = c.tlv_stream.next();
            if (r.kind == TlvStreamDecoder::Record::kNone)
                break;
            if (r.kind == TlvStreamDecoder::Record::kInvalid) {
                close_later(c.fd.get());
                return;
            }
            // Set for any valid record, even of a type that is skipped below, so such a peer does
            // not count as silent.
            c.spoke = true;
            if (r.type != kTlvDump)
                continue;
            // The uid, gid and pid are those of the socket's peer, not something stated in the
            // record.
            switch (registrations_.add_socket_line(r.value, c.peer.uid, c.peer.gid, c.peer.pid)) {
            case DumpRegistrations::Added::kNew:
                log("dump file registered by uid %ld: %s", static_cast<long>(c.peer.uid),
                    printable(r.value).c_str());
                break;
            case DumpRegistrations::Added::kFull:
                // Only this line is lost; the connection stays open and later records are still
                // looked at.
                refused("dump-file registrations of uid " + std::to_string(c.peer.uid) +
                        ": it has " + std::to_string(DumpRegistrations::kMaxLinesPerUid) +
                        " already");
                break;
            case DumpRegistrations::Added::kKnown:
                break;
            }
        }
    }
}

// Reads until the socket has nothing more, then answers the complete lines in order. A line
// without its end stays in the buffer for the next wake-up.
void Service::read_control(Connection &c)
{
    // The lines that came before the end of the stream are still answered:
    // a client may send its request and close its side at once.
    char buf[4096];
    bool ended = false;
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            ended = true;
            break;
        }
        c.lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    while (auto line = c.lines.next()) {
        c.spoke = true;
        auto request = parse_object(*line);
        if (!request) {
            reply(c, {{"type", "error"}, {"message", "not a JSON request"}}, true);
            return;
        }
        control_request(c, *request);
        // A final reply has been queued, so further lines from the same read are left unanswered.
        if (c.closing)
            return;
    }
    // An overflowed line buffer is treated like the end of the stream, after the complete lines
    // before it were answered.
    if (ended || c.lines.overflowed())
        close_later(c.fd.get());
}

// Carries out one request. A missing op, or one that is not a string, does not throw: it ends in
// the reply for unknown requests.
void Service::control_request(Connection &c, const nlohmann::json &request)
{
    const auto found = request.find("op");
    const std::string op =
        found != request.end() && found->is_string() ? found->get<std::string>() : "";
    if (op == "modules") {
        reply(c, {{"type", "modules"}, {"modules", modules_json()}}, true);
    } else if (op == "collect") {
        start_collection(c, request);
    } else if (op == "cancel" && c.collector && collection_) {
        // No reply is sent here. The client hears of the end through the "done" message, once the
        // collection reports that it is done and finish_collection() runs.
        collection_->cancel("cancelled by the requester", Clock::now());
    } else if (op != "cancel") {
        // A cancel never gets here, even when there is nothing to cancel, as when it crosses with
        // the end of the collection: it is ignored.
        reply(c, {{"type", "error"}, {"message", "unknown request '" + op + "'"}}, true);
    }
}

// Ends in one of three replies: "refused" while another collection runs, "started", or "error".
// The last two leave collection_ and the client's marks either all set or all cleared.
void Service::start_collection(Connection &c, const nlohmann::json &request)
{
    if (collection_) {
        reply(c,
              {{"type", "refused"},
               {"message", "another collection is running (bundle " + collection_->bundle_path() +
                               "); try again when it has finished"}},
              true);
        return;
    }
    try {
        // at() throws when the request has no body; like the other exceptions in this block, that
        // becomes the error reply below.
        CollectRequest req = CollectRequest::from_json(request.at("request"));
        std::vector<const ModuleRecord *> chosen;
        for (ModuleRecord *m : registry_.connected())
            if (req.modules.empty() ||
                std::find(req.modules.begin(), req.modules.end(), m->reg.name) != req.modules.end())
                chosen.push_back(m);
        // Names must match exactly, and one that is missing stops the whole request: asking for a
        // and b with only a connected gives an error, not a bundle of a alone.
        for (const std::string &name : req.modules)
            if (std::none_of(chosen.begin(), chosen.end(),
                             [&](const ModuleRecord *m) { return m->reg.name == name; }))
                throw std::invalid_argument("no connected module named '" + printable(name) + "'");
        Collection::Hooks hooks;
        // Looks the connection up at each send, because the module may have disconnected or come
        // back since the collection began.
        hooks.send = [this](std::uint64_t id, const std::string &bytes) {
            Connection *mc = module_connection(id);
            return mc != nullptr && queue(*mc, bytes);
        };
        hooks.progress = [this](const ModuleCollection &m, const Job &job, std::size_t done,
                                std::size_t total) {
            // Kept in the registry, so that the modules request shows the last event even after
            // the collection is over.
            if (ModuleRecord *r = registry_.find(m.id)) {
                r->last_event = event_name(job.event.code);
                r->last_result = status_name(job.status);
            }
            // The requester may have gone; the result is still recorded above, and only the
            // message is skipped.
            if (Connection *cc =
                    conns_.count(collector_fd_) ? conns_[collector_fd_].get() : nullptr)
                reply(*cc, {{"type", "progress"},
                            {"done", done},
                            {"total", total},
                            {"module", printable(m.reg.name)},
                            {"event", event_name(job.event.code)},
                            {"status", status_name(job.status)}});
        };
        // Built in a local variable first: if the constructor throws, no half-made collection is
        // installed.
        auto collection = std::make_unique<Collection>(req, chosen, paths_,
                                                       Requester{c.peer.uid, c.peer.gid}, hooks);
        // Set before start(), so that a hook called from within it already finds the client.
        collector_fd_ = c.fd.get();
        c.collector = true;
        collection_ = std::move(collection);
        collection_->start(Clock::now());
        note_running(collection_->bundle_path());
        log("collection started: %zu modules, bundle %s", chosen.size(),
            collection_->bundle_path().c_str());
        for (const std::string &left : collection_->leftovers())
            log("an earlier collection did not finish: %s is partial", left.c_str());
        reply(c, {{"type", "started"},
                  {"bundle", collection_->bundle_path()},
                  {"total", collection_->total()},
                  {"modules", chosen.size()},
                  {"leftovers", collection_->leftovers()}});
    } catch (const std::exception &e) {
        // The failure may come after the collection was installed. Clearing all three lets the
        // next request begin afresh and keeps this client's close from being taken for the
        // requester leaving.
        collection_.reset();
        collector_fd_ = -1;
        c.collector = false;
        reply(c, {{"type", "error"}, {"message", e.what()}}, true);
    }
}

// Called by run() once done() holds. The running note is removed only after finish() returns, so a
// crash in the middle of finishing is still reported at the next start.
void Service::finish_collection()
{
    CollectionResult result =
        collection_->finish(registrations_, known_names(), service_dir_.get());
    ::unlinkat(service_dir_.get(), kRunningNote, 0);
    log("collection finished: %s%s%s", result.bundle.c_str(), result.message.empty() ? "" : ": ",
        result.message.c_str());
    if (conns_.count(collector_fd_) != 0)
        reply(*conns_[collector_fd_],
              {{"type", "done"},
               {"exit", result.exit},
               {"bundle", result.bundle},
               {"archive", result.archive},
               {"message", result.message},
               {"summary", result.summary},
               {"totals", result.totals},
               {"warnings", result.warnings}},
              true);
    collection_.reset();
    // The client may still be open, waiting for its reply to be flushed; from here on its close no
    // longer concerns a collection.
    collector_fd_ = -1;
    for (auto &[fd, c] : conns_)
        if (c->kind == Kind::kModule)
            c->module_stream.release();
}

// Lists disconnected modules as well. Names come from the modules themselves and pass through
// printable() before they are sent.
nlohmann::json Service::modules_json()
{
    nlohmann::json list = nlohmann::json::array();
    for (const ModuleRecord &m : registry_.all())
        list.push_back({{"id", m.id},
                        {"name", printable(m.reg.name)},
                        {"pid", m.reg.pid},
                        {"uid", m.peer_uid},
                        {"tech_times", m.reg.tech_times},
                        {"mask", m.reg.mask},
                        {"state", Registry::state(m)},
                        {"registrations", m.registrations},
                        {"last_event", or_null(m.last_event)},
                        {"last_result", or_null(m.last_result)}});
    return list;
}

// Best effort: if the note cannot be written the collection goes on, and a crash would then leave
// nothing for report_cut_short() to find.
void Service::note_running(const std::string &bundle)
{
    // O_TRUNC matters when an older note remains: a shorter path would otherwise be followed by
    // the tail of the longer one.
    Fd note(ts::open_checked_file(service_dir_.get(), kRunningNote, O_WRONLY | O_CREAT | O_TRUNC,
                                  0600));
    if (note)
        (void)::write(note.get(), bundle.data(), bundle.size());
}

// Runs before the loop, when this process has no collection of its own, so a note found here was
// left by an earlier run.
void Service::report_cut_short()
{
    Fd note(ts::open_checked_file(service_dir_.get(), kRunningNote, O_RDONLY, 0));
    if (!note)
        return;
    char text[4096];
    ssize_t n = retry_eintr([&] { return ::read(note.get(), text, sizeof text); });
    // A failed read gives an empty path.
    std::string bundle(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The collection may have died before or after its directory got its
    // name: what is partial in its output directory tells.
    std::string out = bundle.substr(0, bundle.rfind('/'));
    // For a noted bundle /out/b1 this opens /out and reports what is partial there. If the
    // directory cannot be opened nothing is logged, and the note is removed all the same, so the
    // report is not repeated at each start.
    Fd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        for (const std::string &left : partial_leftovers(dir.get(), out))
            log("an earlier collection did not finish: %s is partial", printable(left).c_str());
    ::unlinkat(service_dir_.get(), kRunningNote, 0);
}

// The only place where a connection is destroyed while the loop runs. It goes out of the map and
// the poll set, its descriptor is closed, and only then are the registry and the collection told.
void Service::close_now(int fd)
{
    auto it = conns_.find(fd);
    // The descriptor was doomed more than once and is already closed.
    if (it == conns_.end())
        return;
    // Out of the map before the calls below, which may send to modules through the hooks:
    // module_connection() must not find the one that is going away.
    std::unique_ptr<Connection> c = std::move(it->second);
    conns_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    // Closed before resume_accepting(), which may need the freed descriptor for the reserve.
    c->fd.reset();
    // A descriptor is free again: the listeners may take connections.
    resume_accepting();
    if (c->kind == Kind::kModule && c->module_id != 0) {
        registry_.disconnected(c->module_id);
        if (ModuleRecord *m = registry_.find(c->module_id))
            log("module '%s' (pid %d) disconnected", printable(m->reg.name).c_str(), m->reg.pid);
        // The registry was told first, so the record is already marked as disconnected when the
        // collection reacts.
        if (collection_)
            collection_->on_disconnect(c->module_id, Clock::now());
    }
    if (c->kind == Kind::kControl && fd == collector_fd_) {
        // Cleared before cancel(), so that progress it may report is not sent to a client that has
        // gone or to a later one on the same number.
        collector_fd_ = -1;
        if (collection_)
            collection_->cancel("the requester went away", Clock::now());
    }
}

// Works on a swapped-out list because closing can doom more connections: a reaction of the
// collection may send to a module whose socket then fails. Repeats until no descriptor is left.
void Service::close_doomed()
{
    while (!doomed_.empty()) {
        std::vector<int> now;
        now.swap(doomed_);
        for (int fd : now)
            close_now(fd);
    }
}

// Milliseconds until the earliest of the collection's deadline, the oldest silent connection, the
// end of an accept pause and the refusal log; -1, which waits without limit, when there is none.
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
    // The cast rounds down, so one is added: with 1.4 ms left the wait is 2 ms. Without it the
    // loop would wake just before the deadline and spin through waits of 0 ms.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
    // A deadline already past gives 0. The cap of one hour keeps the value within an int; waking
    // early only leads to another wait.
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

// Routes one ready descriptor by its kind. Nothing is destroyed in here, so c stays valid even
// when a reader gives the connection up.
void Service::handle(int fd, std::uint32_t events)
{
    auto it = conns_.find(fd);
    if (it == conns_.end())
        return;
    Connection &c = *it->second;
    switch (c.kind) {
    case Kind::kModuleListener:
        accept_all(fd, Kind::kModule);
        return;
    case Kind::kDumpListener:
        accept_all(fd, Kind::kDump);
        return;
    case Kind::kControlListener:
        accept_all(fd, Kind::kControl);
        return;
    case Kind::kSignals: {
        signalfd_siginfo info{};
        // The descriptor does not block, so this ends when no further signal is waiting.
        while (::read(fd, &info, sizeof info) == sizeof info) {
            log("stopping on signal %u", info.ssi_signo);
            stopping_ = true;
            if (collection_)
                collection_->cancel("the service was stopped", Clock::now());
        }
        return;
    }
    default:
        break;
    }
    // Writing goes first: flush() may find the peer gone and set closing, and the read below is
    // then skipped.
    if ((events & EPOLLOUT) != 0)
        flush(c);
    // A hang-up or error is passed to the reader too, whose recv() returns the end or the error
    // and dooms the connection.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0 || c.closing)
        return;
    if (c.kind == Kind::kModule)
        read_module(c);
    else if (c.kind == Kind::kDump)
        read_dump(c);
    else
        read_control(c);
}

// Prepares directories, signals and sockets, then loops until stopped. Returns 1 if the
// preparation fails; replies not yet sent at the end get one last try.
int Service::run()
{
    try {
        // Each module takes a socket, and one more descriptor for its output
        // file while a collection runs.
        rlimit files{};
        // Raises the soft limit to the hard one, for example from 1024 to 4096, which needs no
        // privilege. If it fails, the service runs with the limit it has.
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        reserve_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        service_dir_ = prepare_runtime_dirs(paths_);
        // Everything else the service makes (bundles, notes) is its own, and
        // is given modes explicitly where others must reach it.
        ::umask(077);
        report_cut_short();
        epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_)
            throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
        // The signals must be blocked, or their default action would end the process before
        // signalfd() could deliver them to the loop.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        Fd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        // Read before the move in the next call, which leaves signals empty.
        int sfd = signals.get();
        watch(sfd, Kind::kSignals, std::move(signals));
        for (auto [path, kind] : {std::pair{paths_.module_socket, Kind::kModuleListener},
                                  std::pair{paths_.dump_socket, Kind::kDumpListener},
                                  std::pair{paths_.control_socket, Kind::kControlListener}}) {
            // The directory passed the checks: nobody else can put anything
            // at the path between the bind and the look at what it made.
            Fd listener = listen_at(path);
            std::string name = path.substr(path.rfind('/') + 1);
            struct stat st {};
            ::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            // The inode is kept so that at exit our own socket can be told from another under the
            // same name.
            sockets_.emplace_back(name, st.st_ino);
            int lfd = listener.get();
            watch(lfd, kind, std::move(listener));
            listeners_.push_back(lfd);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport serve: %s\n", e.what());
        for (auto &[name, ino] : sockets_)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
        return 1;
    }
    log("listening on %s", paths_.module_socket.c_str());
    std::vector<epoll_event> events(kMaxEvents);
    // After a stop signal the loop goes on while a collection exists, so that it can wind down and
    // finish_collection() can answer its client.
    while (!(stopping_ && !collection_)) {
        int n = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, timeout_ms());
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "techsupport serve: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        // After an interrupted wait n is -1: no event is handled, but the timed work below still
        // runs.
        for (int i = 0; i < n; ++i)
            handle(events[i].data.fd, events[i].events);
        // Goes before the expiry check, so that connections given up in this round are not also
        // counted as silent.
        close_doomed();
        Clock::time_point now = Clock::now();
        expire_silent(now);
        if (!accepting_ && now >= resume_at_)
            resume_accepting();
        if (auto line = refusals_.due(now))
            log("%s", line->c_str());
        if (collection_)
            collection_->on_tick(now);
        // Tested after on_tick(), which may be what brings the collection to its end.
        if (collection_ && collection_->done())
            finish_collection();
        // Closes what the expiry check, the tick and the final replies have doomed, before the
        // next wait.
        close_doomed();
    }
    // Our sockets only: a newer service may have taken a path over.
    for (auto &[name, ino] : sockets_) {
        struct stat st {};
        if (::fstatat(service_dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_ino == ino)
            ::unlinkat(service_dir_.get(), name.c_str(), 0);
    }
    // Flush replies to clients still connected (best effort, no waiting).
    for (auto &[fd, c] : conns_)
        if (!c->out.empty())
            (void)::send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    log("stopped");
    return 0;
}

}  // namespace

// Blocks until the service stops and returns its exit status; the state of the run goes with the
// temporary Service.
int serve(const RuntimePaths &paths, const ServeOptions &options)
{
    return Service(paths, options).run();
}

}  // namespace tsvc
