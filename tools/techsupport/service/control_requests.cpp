// The control operations: the module listing, the service's own state
// (for techsupport status), a collection started, followed and cancelled by
// the client that asked for it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "registry/module_listing.h"
#include "service/running_note.h"
#include "service/service_loop.h"

namespace ts::svc {

void Service::refuse_untrusted(Fd fd, Accepts kind, const std::optional<PeerCredentials> &peer)
{
    std::string who = peer ? "uid " + std::to_string(peer->uid) : "an unknown user";
    refused("connections from " + who + ": not a trusted user");
    if (kind != Accepts::kControl || !peer)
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

void Service::reply(Stream &c, const nlohmann::json &j, bool then_close)
{
    c.out += json_text(j) + "\n";
    if (then_close)
        c.closing = true;
    flush(c);
}

ControlConnection *Service::collector()
{
    auto it = conns_.find(collector_fd_);
    return it == conns_.end() ? nullptr : std::get_if<ControlConnection>(it->second.get());
}

std::vector<std::string> Service::known_names() const
{
    std::vector<std::string> names;
    for (const ModuleRecord &m : registry_.all())
        names.push_back(m.reg.name);
    return names;
}

void Service::read_control(ControlConnection &c)
{
    // The lines that came before the end of the stream are still answered:
    // a client may send its request and close its side at once.
    char buf[4096];
    bool ended = false;
    for (;;) {
        const Received got = receive(c.fd.get(), buf, sizeof buf);
        ended = got.ended;
        if (got.bytes == 0)
            break;
        c.lines.feed(std::string_view(buf, got.bytes));
    }
    while (auto line = c.lines.next()) {
        c.spoke = true;
        auto request = parse_object(*line);
        if (!request) {
            reply(c, {{"type", "error"}, {"message", "not a JSON request"}}, true);
            return;
        }
        control_request(c, *request);
        if (c.closing)
            return;
    }
    if (ended || c.lines.overflowed())
        close_later(c.fd.get());
}

void Service::control_request(ControlConnection &c, const nlohmann::json &request)
{
    const auto found = request.find("op");
    const std::string op =
        found != request.end() && found->is_string() ? found->get<std::string>() : "";
    if (op == "modules") {
        reply(c, {{"type", "modules"}, {"modules", modules_json(registry_)}}, true);
    } else if (op == "status") {
        reply(c, status_json(), true);
    } else if (op == "collect") {
        start_collection(c, request);
    } else if (op == "cancel" && c.collector && collection_) {
        collection_->cancel("cancelled by the requester", Clock::now());
    } else if (op != "cancel") {
        reply(c, {{"type", "error"}, {"message", "unknown request '" + op + "'"}}, true);
    }
}

nlohmann::json Service::status_json() const
{
    const Clock::time_point now = Clock::now();
    nlohmann::json refusals = nlohmann::json::array();
    for (const RefusalLog::Seen &seen : refusals_.recent())
        refusals.push_back(
            {{"what", seen.what},
             {"count", seen.count},
             {"seconds_ago",
              std::chrono::duration_cast<std::chrono::seconds>(now - seen.last).count()}});
    return {{"type", "status"},
            {"pid", ::getpid()},
            {"uid", ::geteuid()},
            {"trusted_uids", trust_.uids()},
            {"collection", collection_ ? nlohmann::json(collection_->bundle_path()) : nullptr},
            {"refusals", refusals}};
}

Collection::Hooks Service::collection_hooks()
{
    Collection::Hooks hooks;
    hooks.send = [this](std::uint64_t id, const std::string &bytes) {
        ModuleConnection *mc = module_connection(id);
        return mc != nullptr && queue(*mc, bytes);
    };
    hooks.progress = [this](const ModuleCollection &m, const Job &job, std::size_t done,
                            std::size_t total) {
        if (ModuleRecord *r = registry_.find(m.id)) {
            r->last_event = event_name(job.event.code);
            r->last_result = status_name(job.status);
        }
        if (ControlConnection *cc = collector())
            reply(*cc, {{"type", "progress"},
                        {"done", done},
                        {"total", total},
                        {"module", printable(m.reg.name)},
                        {"event", event_name(job.event.code)},
                        {"status", status_name(job.status)}});
    };
    return hooks;
}

void Service::start_collection(ControlConnection &c, const nlohmann::json &request)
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
        CollectRequest req = CollectRequest::from_json(request.at("request"));
        std::vector<const ModuleRecord *> chosen;
        for (ModuleRecord *m : registry_.connected())
            if (req.modules.empty() ||
                std::find(req.modules.begin(), req.modules.end(), m->reg.name) != req.modules.end())
                chosen.push_back(m);
        for (const std::string &name : req.modules)
            if (std::none_of(chosen.begin(), chosen.end(),
                             [&](const ModuleRecord *m) { return m->reg.name == name; }))
                throw std::invalid_argument("no connected module named '" + printable(name) + "'");
        auto collection = std::make_unique<Collection>(
            req, chosen, paths_, Requester{c.peer.uid, c.peer.gid}, collection_hooks());
        collector_fd_ = c.fd.get();
        c.collector = true;
        collection_ = std::move(collection);
        collection_->start(Clock::now());
        note_running(service_dir_.get(), collection_->bundle_path());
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
        collection_.reset();
        collector_fd_ = -1;
        c.collector = false;
        reply(c, {{"type", "error"}, {"message", e.what()}}, true);
    }
}

void Service::finish_collection()
{
    CollectionResult result =
        collection_->finish(registrations_, known_names(), service_dir_.get());
    clear_running_note(service_dir_.get());
    log("collection finished: %s%s%s", result.bundle.c_str(), result.message.empty() ? "" : ": ",
        result.message.c_str());
    if (ControlConnection *cc = collector())
        reply(*cc,
              {{"type", "done"},
               {"exit", result.exit},
               {"bundle", result.bundle},
               {"archive", result.archive},
               {"message", result.message},
               {"summary", summary_json(result.summary)},
               {"totals", totals_json(result.totals)},
               {"warnings", result.warnings}},
              true);
    collection_.reset();
    collector_fd_ = -1;
    for (auto &[fd, w] : conns_)
        if (auto *m = std::get_if<ModuleConnection>(w.get()))
            m->decoder.release();
}

}  // namespace ts::svc
