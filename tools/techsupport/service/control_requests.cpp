/*
 * Answers JSON lines from control clients and drives the one collection that may run. read splits
 * a client's bytes into lines and request dispatches each by its op; most replies close the
 * connection, but a started collection keeps its client connected for progress, waiting lists and
 * the final result. The collection sends to modules and reports back through hooks, and tick moves
 * it on and finishes it. collection_ and collector_fd_ are separate state: the requester may go
 * while the cancelled collection still has to be finished by a later tick.
 */
#include "service/control_requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "collection/collection_plan.h"
#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "registry/module_listing.h"
#include "registry/module_selection.h"
#include "service/module_streams.h"
#include "service/running_note.h"
#include "wire/control.h"
#include "wire/control_words.h"

namespace ts::svc {

// Writes straight to the descriptor, since a client turned away has no Stream to buffer for it.
// The send is tried once and its result dropped, so a client that cannot take the line just misses
// the explanation.
void ControlRequests::turn_away(int fd, uid_t uid)
{
    std::string who = std::to_string(uid);
    std::string line =
        json_text({{kReplyKey, kReplyUntrusted},
                   {"message", "this service does not serve uid " + who +
                                   ": it serves root, its own uid (" + std::to_string(::geteuid()) +
                                   ") and the uids given to `techsupport serve --trust-uid`. "
                                   "Ask whoever runs the service to add --trust-uid " +
                                   who + ", or run this command as root"}}) +
        "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Looks the requester up afresh on each use instead of keeping a pointer, which would dangle once
// the connection is removed. With collector_fd_ at -1 nothing matches and the result is null, so
// every caller has to check it.
ControlConnection *ControlRequests::collector()
{
    return connections_.control(collector_fd_);
}

std::vector<std::string> ControlRequests::known_names() const
{
    std::vector<std::string> names;
    for (const ModuleRecord &m : registry_.all())
        names.push_back(m.reg.name);
    return names;
}

void ControlRequests::read(ControlConnection &c)
{
    // The lines that came before the end of the stream are still answered:
    // a client may send its request and close its side at once.
    char buf[4096];
    bool ended = false;
    for (;;) {
        const Received got = receive(c.fd.get(), buf, sizeof buf);
        // ended is kept past the loop because the lines already buffered are handled first; only
        // then does it lead to closing.
        ended = got.ended;
        if (got.bytes == 0)
            break;
        c.lines.feed(std::string_view(buf, got.bytes));
    }
    while (auto line = c.lines.next()) {
        c.spoke = true;
        auto parsed = parse_object(*line);
        if (!parsed) {
            connections_.reply(c, {{kReplyKey, kReplyError}, {"message", "not a JSON request"}},
                               true);
            return;
        }
        // The request may have ended the conversation with a closing reply. Any further lines in
        // the buffer are then dropped, so a client gets one answer to a status request even if it
        // sent two. A successful collect does not close, so a cancel in the same batch is still
        // handled.
        request(c, *parsed);
        if (c.closing)
            return;
    }
    if (ended || c.lines.overflowed())
        connections_.close_later(c.fd.get());
}

void ControlRequests::request(ControlConnection &c, const nlohmann::json &request)
{
    const auto found = request.find(kOpKey);
    // A missing op, or one that is not a string, becomes an empty string and falls through to the
    // unknown request reply instead of throwing.
    const std::string op =
        found != request.end() && found->is_string() ? found->get<std::string>() : "";
    if (op == kOpModules) {
        connections_.reply(c, {{kReplyKey, kReplyModules}, {"modules", modules_json(registry_)}},
                           true);
    } else if (op == kOpStatus) {
        connections_.reply(c, status_json(), true);
    } else if (op == kOpCollect) {
        start_collection(c, request);
    } else if (op == kOpPlan) {
        // Unlike collect, a plan is not refused while a collection runs: it neither reads nor
        // changes collection_.
        plan(c, request);
    } else if (op == kOpCancel && c.collector) {
        // No reply is sent here. The requester stays connected and learns the outcome from the
        // result that finish_collection sends.
        if (collection_)
            collection_->cancel("cancelled by the requester", Clock::now());
    } else if (op == kOpCancel) {
        cancel_for(c);
    } else {
        connections_.reply(
            c, {{kReplyKey, kReplyError}, {"message", "unknown request '" + op + "'"}}, true);
    }
}

nlohmann::json ControlRequests::status_json() const
{
    const Clock::time_point now = Clock::now();
    nlohmann::json refusals = nlohmann::json::array();
    for (const RefusalLog::Seen &seen : log_.recent_refusals())
        refusals.push_back(
            {{"what", seen.what},
             {"count", seen.count},
             {"seconds_ago",
              std::chrono::duration_cast<std::chrono::seconds>(now - seen.last).count()}});
    return {{kReplyKey, kReplyStatus},
            {"pid", ::getpid()},
            {"uid", ::geteuid()},
            {"trusted_uids", trust_.uids()},
            {"collection", collection_ ? nlohmann::json(collection_->bundle_path()) : nullptr},
            {"refusals", refusals}};
}

void ControlRequests::cancel_for(ControlConnection &c)
{
    // Root and the service's own uid stand above every requester: a
    // collection of another trusted uid cannot hold the service from them.
    if (c.peer.uid != 0 && c.peer.uid != ::geteuid()) {
        connections_.reply(c,
                           {{kReplyKey, kReplyRefused},
                            {"message", "only root, uid " + std::to_string(::geteuid()) +
                                            " and the client that started a collection may "
                                            "cancel it"}},
                           true);
        return;
    }
    if (!collection_) {
        connections_.reply(c, {{kReplyKey, kReplyError}, {"message", "no collection is running"}},
                           true);
        return;
    }
    const std::string reason = "cancelled by uid " + std::to_string(c.peer.uid);
    // Cancelling leaves collection_ in place until a tick finds it done, which is why its bundle
    // path can still be read for the reply below. The requester, if still connected, gets its own
    // result then.
    collection_->cancel(reason, Clock::now());
    log_.line("collection %s", reason.c_str());
    connections_.reply(c, {{kReplyKey, kReplyCancelled}, {"bundle", collection_->bundle_path()}},
                       true);
}

Collection::Hooks ControlRequests::collection_hooks()
{
    Collection::Hooks hooks;
    // The module is looked up by id at each send because it may have disconnected since it was
    // selected. False tells the collection that the bytes were not accepted: there is no open
    // connection, or sending failed.
    hooks.send = [this](std::uint64_t id, const std::string &bytes) {
        ModuleConnection *mc = connections_.module(id);
        return mc != nullptr && connections_.queue(*mc, bytes);
    };
    hooks.progress = [this](const ModuleCollection &m, const Job &job, std::size_t done,
                            std::size_t total) { progress(m, job, done, total); };
    return hooks;
}

void ControlRequests::progress(const ModuleCollection &m, const Job &job, std::size_t done,
                               std::size_t total)
{
    // The registry is updated whether or not the requester is still there, and the module may have
    // left the registry by now.
    if (ModuleRecord *r = registry_.find(m.id)) {
        r->last_event = event_name(job.event.code);
        r->last_result = job.status;
    }
    if (ControlConnection *cc = collector())
        connections_.reply(*cc, {{kReplyKey, kReplyProgress},
                                 {"done", done},
                                 {"total", total},
                                 {"module", printable(m.reg.name)},
                                 {"event", event_name(job.event.code)},
                                 {"status", identifier(job.status)}});
}

void ControlRequests::plan(ControlConnection &c, const nlohmann::json &request)
{
    try {
        // at() throws when the "request" member is missing; like a failure in selection or
        // planning, that becomes an error reply and not an exception in the service loop.
        CollectRequest req = CollectRequest::from_json(request.at("request"));
        CollectionPlan plan = plan_collection(req, select_modules(registry_, req), paths_,
                                              registrations_, known_names(), service_dir_);
        nlohmann::json reply = plan_json(plan);
        reply[kReplyKey] = kReplyPlan;
        connections_.reply(c, reply, true);
    } catch (const std::exception &e) {
        connections_.reply(c, {{kReplyKey, kReplyError}, {"message", e.what()}}, true);
    }
}

void ControlRequests::start_collection(ControlConnection &c, const nlohmann::json &request)
{
    if (collection_) {
        connections_.reply(
            c,
            {{kReplyKey, kReplyRefused},
             {"message", "another collection is running (bundle " + collection_->bundle_path() +
                             "); try again when it has finished"}},
            true);
        return;
    }
    try {
        CollectRequest req = CollectRequest::from_json(request.at("request"));
        std::vector<const ModuleRecord *> modules = select_modules(registry_, req);
        // Built in a local first, so a bad request or a failing constructor throws before
        // collection_ or the collector fields are touched.
        auto collection = std::make_unique<Collection>(
            req, modules, paths_, Requester{c.peer.uid, c.peer.gid}, collection_hooks());
        // Recorded before start(), so that progress reported from within it can already find this
        // client.
        collector_fd_ = c.fd.get();
        c.collector = true;
        collection_ = std::move(collection);
        // Only a requester that is neither root nor the service's uid gets an overall time limit.
        // With user_deadline_ at 600, uid 1000 would read "the deadline of 600 s for a collection
        // asked by uid 1000 passed".
        if (c.peer.uid != 0 && c.peer.uid != ::geteuid())
            collection_->end_by(Clock::now() + user_deadline_,
                                "the deadline of " + std::to_string(user_deadline_.count()) +
                                    " s for a collection asked by uid " +
                                    std::to_string(c.peer.uid) + " passed");
        collection_->start(Clock::now());
        note_running(service_dir_, collection_->bundle_path());
        log_.line("collection started: %zu modules, bundle %s", modules.size(),
                  collection_->bundle_path().c_str());
        for (const std::string &left : collection_->leftovers())
            log_.line("an earlier collection did not finish: %s is partial", left.c_str());
        connections_.reply(c, {{kReplyKey, kReplyStarted},
                               {"bundle", collection_->bundle_path()},
                               {"total", collection_->total()},
                               {"modules", modules.size()},
                               {"leftovers", collection_->leftovers()}});
    } catch (const std::exception &e) {
        // start() or a later step may have thrown with the fields already set. All three are put
        // back, or later requests would be refused as if a collection were running.
        collection_.reset();
        collector_fd_ = -1;
        c.collector = false;
        connections_.reply(c, {{kReplyKey, kReplyError}, {"message", e.what()}}, true);
    }
}

void ControlRequests::closed(int fd)
{
    if (fd != collector_fd_)
        return;
    // Cleared before cancelling, so that later progress and the result are not sent to a new
    // connection that happens to get the same descriptor number.
    collector_fd_ = -1;
    cancel("the requester went away");
}

void ControlRequests::cancel(const std::string &reason)
{
    if (collection_)
        collection_->cancel(reason, Clock::now());
}

void ControlRequests::tick(Clock::time_point now)
{
    // Runs before the done() check, so a deadline that ends the last event lets the collection
    // finish in this same round.
    if (collection_)
        collection_->on_tick(now);
    if (collection_ && collection_->done())
        finish_collection();
    else if (collection_)
        tell_waiting(now);
}

void ControlRequests::tell_waiting(Clock::time_point now)
{
    // Once a round, and only when an event was sent or ended in it: the
    // requester's clock counts on from what it is told.
    ControlConnection *cc = collector();
    // With told_changes_ at 3, a round where changes() is still 3 sends nothing; at 4 the whole
    // waiting list is sent again, not just the difference.
    if (cc == nullptr || collection_->changes() == told_changes_)
        return;
    told_changes_ = collection_->changes();
    nlohmann::json waiting = nlohmann::json::array();
    for (const Collection::Waiting &w : collection_->waiting(now))
        waiting.push_back({{"module", w.module},
                           {"event", w.event},
                           {"elapsed_ms", w.elapsed_ms},
                           {"timeout_s", w.timeout_s}});
    connections_.reply(*cc, {{kReplyKey, kReplyWaiting}, {"waiting", waiting}});
}

void ControlRequests::finish_collection()
{
    CollectionResult result = collection_->finish(registrations_, known_names(), service_dir_);
    clear_running_note(service_dir_);
    log_.line("collection finished: %s%s%s", result.bundle.c_str(),
              result.message.empty() ? "" : ": ", result.message.c_str());
    // Without a requester the result goes only to the log. This must come before collector_fd_ is
    // cleared below, as collector() depends on it.
    if (ControlConnection *cc = collector())
        connections_.reply(*cc,
                           {{kReplyKey, kReplyDone},
                            {"exit", result.exit},
                            {"bundle", result.bundle},
                            {"archive", result.archive},
                            {"message", result.message},
                            {"summary", summary_json(result.summary)},
                            {"totals", totals_json(result.totals)},
                            {"warnings", result.warnings}},
                           true);
    collection_.reset();
    // The requester's connection closes after this. With the field cleared, closed() ignores that
    // descriptor and cancels nothing.
    collector_fd_ = -1;
    // The next collection has its own changes() count, so the last value told for this one must
    // not be compared with it.
    told_changes_ = 0;
    modules_.release_buffers();
}

}  // namespace ts::svc
