// The service's loop and what it holds, shared by the files that handle
// each kind of connection: service.cpp (the loop, accepting, sending,
// closing), module_streams.cpp (modules and dump-file registrations) and
// control_requests.cpp (the control operations and the collection they
// run).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/collection.h"
#include "kit/paths.h"
#include "kit/refusal_log.h"
#include "registry/dump_registrations.h"
#include "registry/registry.h"
#include "service/connections.h"
#include "service/service.h"

namespace ts::svc {

class Service {
public:
    Service(RuntimePaths paths, ServeOptions options)
        : paths_(std::move(paths)), options_(std::move(options)), trust_(options_.trusted_uids)
    {
    }
    int run();

private:
    // The loop.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void start_listening();
    Watched &watch(int fd, Watched watched);
    void update_events(Stream &c);
    void accept_all(const Listener &listener);
    void refuse_untrusted(Fd fd, Accepts kind, const std::optional<PeerCredentials> &peer);
    void out_of_descriptors(int listener);
    void pause_accepting();
    void resume_accepting();
    void refused(const std::string &what);
    void expire_silent(Clock::time_point now);
    void read_signals(int fd);
    void handle(int fd, std::uint32_t events);
    bool queue(Stream &c, const std::string &bytes);
    void flush(Stream &c);
    void close_later(int fd) { doomed_.push_back(fd); }
    void close_now(int fd);
    void close_doomed();
    int timeout_ms() const;
    void remove_sockets();

    // Modules and dump-file registrations.
    void read_module(ModuleConnection &c);
    bool module_item(ModuleConnection &c, const ModuleStreamDecoder::Item &item);
    void read_dump(DumpConnection &c);
    void dump_registered(const DumpConnection &c, const std::string &file);
    ModuleConnection *module_connection(std::uint64_t id);

    // The control operations.
    void read_control(ControlConnection &c);
    void control_request(ControlConnection &c, const nlohmann::json &request);
    void start_collection(ControlConnection &c, const nlohmann::json &request);
    Collection::Hooks collection_hooks();
    // The reply to {"op":"status"}: who the service is, whom it serves, the
    // running collection and the latest refusals.
    nlohmann::json status_json() const;
    void finish_collection();
    ControlConnection *collector();
    void reply(Stream &c, const nlohmann::json &j, bool then_close = false);
    std::vector<std::string> known_names() const;

    RuntimePaths paths_;
    ServeOptions options_;
    TrustPolicy trust_;
    Fd service_dir_;  // mng/tech_support, checked
    Fd epoll_;
    std::map<int, std::unique_ptr<Watched>> conns_;
    std::vector<int> doomed_;
    std::vector<std::pair<std::string, ino_t>>
        sockets_;  // names in service_dir_, to remove at exit
    std::vector<int> listeners_;
    Registry registry_;
    DumpRegistrations registrations_;
    std::unique_ptr<Collection> collection_;
    int collector_fd_ = -1;
    Fd reserve_;  // a descriptor kept back for refusing connections when out of them
    bool accepting_ = true;
    Clock::time_point resume_at_;
    // Connections that have not spoken yet, by the time they must have.
    std::deque<std::pair<Clock::time_point, std::pair<int, std::uint64_t>>> silent_;
    std::uint64_t next_serial_ = 1;
    RefusalLog refusals_;
    bool stopping_ = false;
};

}  // namespace ts::svc
