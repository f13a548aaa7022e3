// The service's loop: the listeners, the signals and every accepted
// connection in one epoll set (connection_set.h); accepting within the
// descriptors there are, and closing connections that say nothing in time.
// What each kind of connection says is handled by module_streams.h and
// control_requests.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/unique_fd.h"
#include "kit/paths.h"
#include "kit/peer_credentials.h"
#include "registry/dump_registrations.h"
#include "registry/registry.h"
#include "service/connection_set.h"
#include "service/connections.h"
#include "service/control_requests.h"
#include "service/module_streams.h"
#include "service/serve_options.h"
#include "service/service_log.h"

namespace ts::svc {

class ServiceLoop {
public:
    ServiceLoop(RuntimePaths paths, ServeOptions options);
    // Runs until SIGINT or SIGTERM and a running collection's end: 0 then,
    // 1 when the service cannot start.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    void start();
    void start_listening();
    void listen(const std::string &path, Accepts kind);
    // One wait and what it brought; false when the wait failed.
    bool round(std::vector<epoll_event> &events);
    void accept_all(const Listener &listener);
    void turn_away(unique_fd fd, Accepts kind, const std::optional<PeerCredentials> &peer);
    void out_of_descriptors(int listener);
    void pause_accepting();
    void resume_accepting();
    void expire_silent(Clock::time_point now);
    void read_signals(int fd);
    void handle(int fd, std::uint32_t events);
    void close_now(int fd);
    void close_doomed();
    int timeout_ms();
    void remove_sockets();

    RuntimePaths paths_;
    ServeOptions options_;
    TrustPolicy trust_;
    ServiceLog log_;
    unique_fd service_dir_;  // mng/tech_support, checked
    ConnectionSet connections_;
    Registry registry_;
    DumpRegistrations registrations_;
    ModuleStreams modules_;
    ControlRequests control_;
    // Names in service_dir_, to remove at exit.
    std::vector<std::pair<std::string, ino_t>> sockets_;
    std::vector<int> listeners_;
    unique_fd reserve_;  // a descriptor kept back for refusing connections when out of them
    bool accepting_ = true;
    Clock::time_point resume_at_;
    // Connections that have not spoken yet, by the time they must have.
    std::deque<std::pair<Clock::time_point, std::pair<int, std::uint64_t>>> silent_;
    std::uint64_t next_serial_ = 1;
    bool stopping_ = false;
};

}  // namespace ts::svc
