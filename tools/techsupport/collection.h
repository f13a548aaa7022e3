// One collection: the events of a request sent to each chosen module in
// turn (modules in parallel), output gathered into the bundle as it
// arrives, each module's event ended by its completion, its time-out or its
// disconnection; then the bundle is completed with the files the modules
// registered, their experience-collection and device-intelligence files,
// the manifest and the archive.
//
// Single-threaded: the service's loop calls every member.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle.h"
#include "dump_registrations.h"
#include "paths.h"
#include "protocol.h"
#include "redaction.h"
#include "request.h"

namespace tsvc {

class TrustPolicy;
struct ModuleRecord;

using Clock = std::chrono::steady_clock;

enum class JobStatus {
    kPending,
    kRunning,
    kCompleted,
    kNoSpace,
    kTimedOut,
    kDisconnected,
    kInterrupted
};
std::string status_name(JobStatus s);

struct DumpFile {
    std::string path;  // relative to the bundle
    std::uint64_t bytes = 0;
};

struct Job {
    EventRequest event;
    JobStatus status = JobStatus::kPending;
    std::int32_t completion = -1;  // the completion code received
    std::string completion_body;
    std::uint64_t bytes = 0;  // output bytes received
    Clock::time_point started, ended;
    Clock::time_point deadline;
    std::string output;  // relative path of the output file, once opened
    std::vector<DumpFile> dump_files;
    BufferedFile file;
};

struct ModuleCollection {
    std::uint64_t id = 0;
    Registration reg;
    uid_t peer_uid = 0;
    std::string dir;         // "modules/<safe name>"
    std::string detail_dir;  // relative dump directory prepared, or empty
    std::vector<Job> jobs;
    std::size_t current = 0;                         // index of the running or next job
    std::uint64_t ignored = 0;                       // messages that belonged to no event of ours
    bool gone = false;                               // its connection closed during the collection
    nlohmann::json files = nlohmann::json::array();  // registered, exper, dev-intell
};

struct CollectionResult {
    int exit = kExitComplete;
    std::string bundle;   // directory
    std::string archive;  // .tar.gz, empty when it could not be written
    std::string message;  // why the result is not complete, or empty
    nlohmann::json summary = nlohmann::json::array();  // {module, event, status, bytes} per job
};

class Collection {
public:
    struct Hooks {
        // Queues bytes for a module's connection; false when it is gone.
        std::function<bool(std::uint64_t module, std::string bytes)> send;
        // Called whenever a module's event ends.
        std::function<void(const ModuleCollection &, const Job &, std::size_t done,
                           std::size_t total)>
            progress;
    };

    // Sends nothing yet; chosen are the modules to take (connected ones).
    Collection(CollectRequest request, const std::vector<const ModuleRecord *> &chosen,
               RuntimePaths paths, Hooks hooks);

    // Makes the bundle and sends each module its first event. Throws
    // std::system_error when the bundle cannot be made.
    void start(Clock::time_point now);
    void on_message(std::uint64_t module, std::int32_t type, std::string_view body,
                    Clock::time_point now);
    void on_disconnect(std::uint64_t module, Clock::time_point now);
    void on_tick(Clock::time_point now);
    // Ends every running event as interrupted and sends nothing more.
    void cancel(const std::string &reason, Clock::time_point now);

    bool done() const { return done_ == total_; }
    bool involves(std::uint64_t module) const { return find(module) != nullptr; }
    std::optional<Clock::time_point> next_deadline() const;
    std::size_t total() const { return total_; }
    const std::string &bundle_path() const { return bundle_.path(); }

    // Completes the bundle once done(): files, redaction, manifest, archive.
    CollectionResult finish(const DumpRegistrations &registrations,
                            const std::vector<std::string> &known_names, const TrustPolicy &trust);

private:
    ModuleCollection *find(std::uint64_t module);
    const ModuleCollection *find(std::uint64_t module) const;
    void prepare_detail_dirs();
    void begin_job(ModuleCollection &m, Clock::time_point now);
    void end_job(ModuleCollection &m, JobStatus status, Clock::time_point now);
    void append_output(ModuleCollection &m, Job &job, std::string_view body);
    void write_failed(const std::string &what, Clock::time_point now);
    void find_dump_files(ModuleCollection &m, Job &job);
    void gather_files(ModuleCollection &m, const std::vector<RegisteredFile> &registered);
    void copy_runtime_files(ModuleCollection &m);
    nlohmann::json manifest() const;

    CollectRequest request_;
    RuntimePaths paths_;
    Hooks hooks_;
    Bundle bundle_;
    std::vector<ModuleCollection> modules_;
    std::unordered_map<std::uint64_t, std::size_t> index_;  // module id -> its place in modules_
    std::size_t total_ = 0, done_ = 0;
    std::string interrupted_;  // why the collection was cut short, or empty
    std::string write_error_;  // the first failure to write the bundle, or empty
    std::vector<std::string> warnings_;
    std::string started_at_, finished_at_;
    Redactor redactor_;
};

}  // namespace tsvc
