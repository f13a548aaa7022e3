/*
 * Talks to the service over a Unix socket, one JSON object per line in each direction. The short
 * questions open a connection, send one request and read one reply, and throw when it is not the
 * one expected. run_collection keeps its connection open and reads replies until one ends the
 * collection, and turns the errors it catches into the outcome. Both ways check who runs the
 * service before anything is sent, and both read through next_reply with one LineBuffer per
 * connection.
 */
#include "client/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "client/progress.h"
#include "internal/fd_io.h"
#include "internal/quiet_write.h"
#include "kit/peer_credentials.h"
#include "kit/unix_socket.h"
#include "wire/control.h"
#include "wire/control_words.h"

namespace ts::svc {
namespace {

// The service's socket lies in a directory others may write: talk only to a
// service run by root or by ourselves.
unique_fd connect_service(const RuntimePaths &paths)
{
    unique_fd fd = connect_to(paths.control_socket);
    if (!fd)
        throw std::runtime_error("no service at " + paths.control_socket + " (" +
                                 std::strerror(errno) + "); start one with `techsupport serve`");
    auto peer = peer_credentials(fd.get());
    // Credentials that cannot be read count as untrusted, so a failed lookup refuses the service
    // too.
    if (!peer || !TrustPolicy().trusts(peer->uid))
        throw std::runtime_error("the service at " + paths.control_socket +
                                 " is run by an untrusted user");
    return fd;
}

void send_line(int fd, const nlohmann::json &j)
{
    std::string line = json_text(j) + "\n";
    if (!write_fully_quietly(fd, line.data(), line.size()))
        throw std::runtime_error(std::string("lost the service: ") + std::strerror(errno));
}

// The next line from the service; nullopt at its end. Returns early with
// an empty object when *cancel changes. While it waits, progress sees time
// pass.
std::optional<nlohmann::json> next_reply(int fd, LineBuffer &lines,
                                         volatile std::sig_atomic_t *cancel, std::sig_atomic_t seen,
                                         Progress *progress = nullptr)
{
    for (;;) {
        // Buffered lines come before poll: one recv may bring several, and poll does not report
        // bytes already taken from the socket.
        if (auto line = lines.next()) {
            if (auto j = parse_object(*line))
                return j;
            throw std::runtime_error("the service sent something that is not a reply");
        }
        // seen is the value of *cancel that the caller has already acted on, so each change is
        // reported once.
        if (cancel != nullptr && *cancel != seen)
            return nlohmann::json::object();
        pollfd p{fd, POLLIN, 0};
        // A signal that lands just after the check above does not interrupt poll; the timeout
        // bounds that delay to about 200 ms and keeps the progress display ticking. With neither
        // cancel nor progress there is nothing to look at in between, so it waits without limit.
        int r = ::poll(&p, 1, cancel != nullptr || progress != nullptr ? 200 : -1);
        if (progress != nullptr)
            progress->tick(Progress::Clock::now());
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = retry_eintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
        // A failed recv is reported like an orderly end, and a last line still incomplete is not
        // returned.
        if (n <= 0)
            return std::nullopt;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Sends the request. A service that does not serve us answers with one
// line and closes at once, perhaps before the request went out: what it
// said is then the error.
void send_request(int fd, const nlohmann::json &j, LineBuffer &lines)
{
    try {
        send_line(fd, j);
    } catch (const std::runtime_error &) {
        // What the service sent before closing can still be read after our write failed. Without a
        // message there, the write error itself goes on to the caller.
        auto reply = next_reply(fd, lines, nullptr, 0);
        if (reply && reply->contains("message"))
            throw std::runtime_error(reply->value("message", ""));
        throw;
    }
}

// One request, one reply of the type expected; what the service said
// against it becomes the error.
nlohmann::json ask_once(const RuntimePaths &paths, const nlohmann::json &request,
                        const std::string &expected, const char *failure)
{
    unique_fd fd = connect_service(paths);
    LineBuffer lines;
    send_request(fd.get(), request, lines);
    auto reply = next_reply(fd.get(), lines, nullptr, 0);
    // The service's own message wins over the general failure text, which is left for a closed
    // connection or a wrong reply without a message.
    if (reply && reply->value(kReplyKey, "") != expected && reply->contains("message"))
        throw std::runtime_error(reply->value("message", ""));
    if (!reply || reply->value(kReplyKey, "") != expected)
        throw std::runtime_error(failure);
    return *reply;
}

// The service's "waiting" list, for the progress display.
std::vector<Progress::Waiting> waiting_of(const nlohmann::json &reply)
{
    std::vector<Progress::Waiting> out;
    // value() returns the type of its default: std::int64_t{0} keeps a long wait whole, where a
    // plain 0 would read an int, which ends at 2147483647 ms, about 24.8 days.
    for (const auto &w : reply.value("waiting", nlohmann::json::array()))
        if (w.is_object())
            out.push_back({w.value("module", ""), w.value("event", ""),
                           w.value("elapsed_ms", std::int64_t{0}), w.value("timeout_s", 0)});
    return out;
}

}  // namespace

nlohmann::json fetch_modules(const RuntimePaths &paths)
{
    // at() throws when the reply has no "modules", so a missing list is an error and not an empty
    // one.
    return ask_once(paths, {{kOpKey, kOpModules}}, kReplyModules,
                    "the service did not list its modules")
        .at("modules");
}

nlohmann::json fetch_service_status(const RuntimePaths &paths)
{
    nlohmann::json reply =
        ask_once(paths, {{kOpKey, kOpStatus}}, kReplyStatus, "the service did not say how it is");
    reply.erase(kReplyKey);
    return reply;
}

nlohmann::json fetch_plan(const RuntimePaths &paths, const CollectRequest &request)
{
    nlohmann::json plan = ask_once(paths, {{kOpKey, kOpPlan}, {"request", request.to_json()}},
                                   kReplyPlan, "the service did not plan the collection");
    plan.erase(kReplyKey);
    return plan;
}

std::string cancel_collection(const RuntimePaths &paths)
{
    // Uses a connection of its own, so the caller need not be the process that is collecting.
    unique_fd fd = connect_service(paths);
    LineBuffer lines;
    send_request(fd.get(), {{kOpKey, kOpCancel}}, lines);
    auto reply = next_reply(fd.get(), lines, nullptr, 0);
    if (reply && reply->value(kReplyKey, "") == kReplyCancelled)
        return reply->value("bundle", "");
    throw std::runtime_error(reply && reply->contains("message")
                                 ? reply->value("message", "")
                                 : "the service did not cancel the collection");
}

CollectOutcome run_collection(const RuntimePaths &paths, const CollectRequest &request,
                              Progress *progress, volatile std::sig_atomic_t *cancel)
{
    CollectOutcome out;
    try {
        unique_fd fd = connect_service(paths);
        LineBuffer lines;
        send_request(fd.get(), {{kOpKey, kOpCollect}, {"request", request.to_json()}}, lines);
        // With *cancel at 1, next_reply returns an empty object, seen becomes 1 and the cancel
        // request goes out; at 2, seen becomes 2 and the wait ends.
        std::sig_atomic_t seen = 0;
        for (;;) {
            auto reply = next_reply(fd.get(), lines, cancel, seen, progress);
            if (!reply) {
                out.message = "the service closed the connection before the collection ended";
                break;
            }
            if (reply->empty()) {
                seen = *cancel;
                if (seen >= 2) {
                    out.message = "stopped waiting for the service";
                    break;
                }
                // The loop reads on after asking, so a done reply that follows still fills in the
                // outcome.
                send_line(fd.get(), {{kOpKey, kOpCancel}});
                continue;
            }
            std::string type = reply->value(kReplyKey, "");
            if (type == kReplyStarted) {
                // Stored now so that the outcome names the directory even if the connection ends
                // before the done reply.
                out.bundle = reply->value("bundle", "");
                for (const auto &left : reply->value("leftovers", nlohmann::json::array()))
                    out.warnings.push_back("an earlier collection did not finish: " +
                                           left.get<std::string>() + " is partial");
                if (progress)
                    progress->update(0, reply->value("total", 0u), "", Progress::Clock::now());
            } else if (type == kReplyProgress) {
                if (progress)
                    progress->update(reply->value("done", 0u), reply->value("total", 0u),
                                     reply->value("module", "") + " " + reply->value("event", "") +
                                         " " + reply->value("status", ""),
                                     Progress::Clock::now());
            } else if (type == kReplyWaiting) {
                if (progress)
                    progress->waiting(waiting_of(*reply), Progress::Clock::now());
            } else if (type == kReplyDone) {
                // A done reply without an exit status counts as an error, not as success.
                out.exit = reply->value("exit", static_cast<int>(kExitError));
                out.bundle = reply->value("bundle", "");
                out.archive = reply->value("archive", "");
                out.message = reply->value("message", "");
                out.summary = reply->value("summary", nlohmann::json::array());
                out.totals = reply->value("totals", nlohmann::json::object());
                // Kept apart from out.warnings, which holds the leftovers; collect_report joins
                // the two.
                out.file_warnings = reply->value("warnings", nlohmann::json::array());
                break;
            } else {
                // Any type not handled above ends the collection, so a new intermediate reply
                // needs its own branch before this one.
                out.exit = type == kReplyRefused ? kExitBusy : kExitError;
                out.message = reply->value("message", "the service refused the collection");
                break;
            }
        }
    } catch (const std::exception &e) {
        // JSON type errors from value() and get() land here as well; the bundle and warnings
        // gathered so far stay in the outcome.
        out.exit = kExitError;
        out.message = e.what();
    }
    // Reached after a break and after a caught exception alike, so the display is ended in both
    // cases.
    if (progress)
        progress->finish();
    return out;
}

}  // namespace ts::svc
