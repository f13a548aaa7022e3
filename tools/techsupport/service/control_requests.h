// The control operations: the module listing, the service's own state (for
// techsupport status), a dry run, and a collection started, followed and
// cancelled by the client that asked for it. At most one
// collection runs; its requester gets its progress and its result, and its
// going away cancels it.
#pragma once

#include <chrono>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/collection.h"
#include "internal/unique_fd.h"
#include "kit/paths.h"
#include "kit/peer_credentials.h"
#include "registry/dump_registrations.h"
#include "registry/registry.h"
#include "service/connection_set.h"
#include "service/connections.h"
#include "service/service_log.h"

namespace ts::svc {

class ModuleStreams;

class ControlRequests {
public:
    ControlRequests(ConnectionSet &connections, ServiceLog &log, Registry &registry,
                    const DumpRegistrations &registrations, ModuleStreams &modules,
                    const RuntimePaths &paths, const TrustPolicy &trust,
                    std::chrono::seconds user_deadline)
        : connections_(connections), log_(log), registry_(registry), registrations_(registrations),
          modules_(modules), paths_(paths), trust_(trust), user_deadline_(user_deadline)
    {
    }

    // The service's runtime directory, open, once it has one.
    void set_service_dir(int dir) { service_dir_ = dir; }

    // What c sent since the last read, answered.
    void read(ControlConnection &c);
    // One line for a control client of a user the service does not serve,
    // sent without waiting and without reading anything.
    static void turn_away(int fd, uid_t uid);

    // The collection that runs, or null.
    Collection *running() { return collection_.get(); }
    // The client at fd has closed: a collection it asked for is cancelled.
    void closed(int fd);
    // Cuts a running collection short.
    void cancel(const std::string &reason);
    // Once a round is over: the collection's deadlines, and its result once
    // every event has ended.
    void tick(Clock::time_point now);

private:
    void request(ControlConnection &c, const nlohmann::json &request);
    // A cancel from a client that did not ask for the running collection.
    void cancel_for(ControlConnection &c);
    void start_collection(ControlConnection &c, const nlohmann::json &request);
    // The reply to {"op":"status"}: who the service is, whom it serves, the
    // running collection and the latest refusals.
    nlohmann::json status_json() const;
    // A dry run: what a collection of the request would do, sending nothing.
    void plan(ControlConnection &c, const nlohmann::json &request);
    void tell_waiting(Clock::time_point now);
    Collection::Hooks collection_hooks();
    void progress(const ModuleCollection &m, const Job &job, std::size_t done, std::size_t total);
    void finish_collection();
    ControlConnection *collector();
    std::vector<std::string> known_names() const;

    ConnectionSet &connections_;
    ServiceLog &log_;
    Registry &registry_;
    const DumpRegistrations &registrations_;
    ModuleStreams &modules_;
    const RuntimePaths &paths_;
    const TrustPolicy &trust_;
    int service_dir_ = -1;
    std::chrono::seconds user_deadline_;  // for a collection of another uid than root or ours
    std::unique_ptr<Collection> collection_;
    int collector_fd_ = -1;
    std::uint64_t told_changes_ = 0;  // the collection's changes() last told
};

}  // namespace ts::svc
