// One collection: the events of a request sent to each chosen module in
// turn (modules in parallel), output gathered into the bundle as it
// arrives, each module's event ended by its completion, its time-out or its
// disconnection; then the bundle is completed with the files the modules
// registered, their experience-collection and device-intelligence files,
// the manifest and the archive.
//
// What a module brings is bounded (max_module_bytes per event, and once
// more for its files) and read only with its own uid's rights; the
// directory handed to it for its detail dump files is taken back before
// anything in it is read (detail_dir.h). The bundle is written for the
// user who asked for it, in a directory that user may write, and given to
// them once whole.
//
// Single-threaded: the service's loop calls every member. The state machine
// is collection.cpp; the bundle's completion bundle_completion.cpp, the
// modules' files collected_files.cpp, the manifest manifest.cpp; the
// writer thread is bundle_writer.h's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/bundle.h"
#include "bundle/bundle_writer.h"
#include "bundle/detail_dir.h"
#include "bundle/redaction.h"
#include "kit/paths.h"
#include "registry/dump_registrations.h"
#include "wire/protocol.h"
#include "wire/request.h"

namespace ts::svc {

struct ModuleRecord;
class UserFiles;

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

enum class JobStatus {
    kPending,
    kRunning,
    kCompleted,
    kNoSpace,
    kTimedOut,
    kDisconnected,
    kInterrupted
};
// An identifier: "completed", "timed_out", "no_space", ...
std::string status_name(JobStatus s);

struct DumpFile {
    std::string path;  // relative to the bundle
    std::uint64_t bytes = 0;
    std::uint64_t discarded = 0;  // past the module's limit
};

struct Job {
    EventRequest event;
    JobStatus status = JobStatus::kPending;
    std::int32_t completion = -1;  // the completion code received
    std::string completion_body;
    std::uint64_t bytes = 0;      // output bytes received
    std::uint64_t discarded = 0;  // of them, past the module's limit
    Clock::time_point started, ended;
    Clock::time_point deadline;
    std::string output;  // relative path of the output file, once opened
    std::vector<DumpFile> dump_files;
    std::vector<RefusedEntry> refused;  // what the module left in its detail directory
    BufferedFile file;
};

// Who registered a file through the dump-file socket.
struct Registrant {
    uid_t uid = 0;
    pid_t pid = 0;
};

// A file that a module's collection took, or tried to take.
struct CollectedFile {
    std::string
        kind;  // "registered", "runtime", "exper_collect", "exper_collect_log", "dev_intell"
    std::string source;                       // where it was read from
    std::optional<std::string> via;           // how a registered file came: "socket" or "list"
    std::optional<Registrant> registered_by;  // for one registered through the socket
    std::string status;                       // "copied", "missing", "refused", "unreadable", ...
    std::optional<std::string> reason;        // why it was not copied
    std::uint64_t bytes = 0;
    std::uint64_t discarded = 0;      // past the module's limit
    std::optional<std::string> path;  // relative to the bundle, once copied
};

struct ModuleCollection {
    std::uint64_t id = 0;
    Registration reg;
    uid_t peer_uid = 0;
    gid_t peer_gid = 0;
    std::string dir;                 // "modules/<safe name>"
    std::string detail_dir;          // relative dump directory prepared, or empty
    std::uint64_t files_budget = 0;  // bytes its collected files may still bring
    std::vector<Job> jobs;
    std::size_t current = 0;           // index of the running or next job
    std::uint64_t ignored = 0;         // messages that belonged to no event of ours
    bool gone = false;                 // its connection closed during the collection
    std::vector<CollectedFile> files;  // registered, exper, dev-intell

    // The detail event of its plan, or null.
    Job *detail_job();
};

// The user who asked for the collection: the bundle is theirs.
struct Requester {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A file of the bundle as it stands once whole, for the manifest.
struct BundleFile {
    std::string path;  // relative to the bundle
    std::uint64_t size = 0;
    std::string sha256;
};

// One row of what `collect` shows (summary.h): a module's event as it ended.
struct SummaryRow {
    std::string module;  // as shown (printable())
    std::string event;
    std::string status;
    std::uint64_t bytes = 0;
    std::uint64_t dump_bytes = 0;
    std::size_t dump_files = 0;
    std::optional<std::int64_t> duration_ms;  // for an event that was sent
};

// The collection's figures, in the manifest and beside the summary.
struct Totals {
    std::uint64_t modules = 0;  // those sent at least one event
    std::size_t events = 0;
    std::map<std::string, std::uint64_t> statuses;  // every ending, 0 or more
    std::uint64_t bytes = 0;
    std::uint64_t discarded = 0;
    std::uint64_t dump_files = 0;
    std::uint64_t dump_bytes = 0;
    std::uint64_t files_copied = 0;
    std::uint64_t files_not_copied = 0;
    std::size_t bundle_files = 0;
    std::uint64_t bundle_bytes = 0;
    std::int64_t duration_ms = 0;
};

struct CollectionResult {
    int exit = kExitComplete;
    std::string bundle;   // directory
    std::string archive;  // .tar.gz, empty when it could not be written
    std::string message;  // why the result is not complete, or empty
    // What `collect` shows: one row per module and event, the totals, and
    // a line per file a module asked for that did not come.
    std::vector<SummaryRow> summary;
    Totals totals;
    std::vector<std::string> warnings;
};

// The summary and the totals as the manifest and the "done" reply write
// them.
nlohmann::json summary_json(const std::vector<SummaryRow> &rows);
nlohmann::json totals_json(const Totals &totals);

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
               RuntimePaths paths, Requester requester, Hooks hooks);

    // Makes the bundle and sends each module its first event. Throws
    // std::system_error when the bundle cannot be made, and
    // std::invalid_argument when the requester may not write where it
    // asked.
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
    // Partial bundles that earlier collections left in the output directory.
    const std::vector<std::string> &leftovers() const { return leftovers_; }

    // Completes the bundle once done(): files, redaction, manifest, archive.
    // service_dir is the service's runtime directory, open (the shared list
    // is read there).
    CollectionResult finish(const DumpRegistrations &registrations,
                            const std::vector<std::string> &known_names, int service_dir);

private:
    ModuleCollection *find(std::uint64_t module);
    const ModuleCollection *find(std::uint64_t module) const;
    // A detail directory and the modules (all of one uid) that write there.
    struct DetailDir {
        std::string relative;
        uid_t uid = 0;
        std::vector<std::size_t> modules;  // places in modules_
        std::size_t running = 0;           // their detail events not yet ended
        bool taken = false;
        TakenBack back;  // what the writer took back, once it has
    };

    void prepare_detail_dirs();
    void begin_job(ModuleCollection &m, Clock::time_point now);
    void end_job(ModuleCollection &m, JobStatus status, Clock::time_point now);
    void append_output(ModuleCollection &m, Job &job, std::string_view body);
    void write_failed(const std::string &what, Clock::time_point now);
    void detail_ended(const ModuleCollection &m, Clock::time_point now);
    void take_back_dir(DetailDir &d);
    void record_taken(const DetailDir &d);
    void take_writer_failure(Clock::time_point now);
    void gather_files(ModuleCollection &m, const std::vector<RegisteredFile> &registered,
                      UserFiles &module_rights, const std::function<UserFiles &(uid_t, gid_t)> &as);
    void copy_runtime_files(ModuleCollection &m, UserFiles &rights);
    CollectedFile copy_file(ModuleCollection &m, UserFiles &rights, const std::string &root,
                            const std::string &dir, const std::string &name,
                            const std::string &target, CollectedFile entry);
    void redact_bundle();
    bool gives_away() const;
    void give(int fd, const std::string &what) const;
    // The manifest and the page; with replace, each through a new file
    // renamed over the one there.
    void write_manifest(bool replace);
    void write_top_file(const std::string &name, const std::string &text, bool replace);
    void write_archive_beside(CollectionResult &result);
    void checksum_bundle();
    nlohmann::json manifest() const;
    nlohmann::json job_json(const Job &job) const;
    nlohmann::json file_json(const CollectedFile &file) const;
    // Adds the size and SHA-256 that the bundle's file at path has now.
    void add_checksum(nlohmann::json &entry, const std::optional<std::string> &path) const;
    Totals totals() const;
    void summarize(CollectionResult &result) const;

    CollectRequest request_;
    RuntimePaths paths_;
    Requester requester_;
    Hooks hooks_;
    Bundle bundle_;
    std::vector<DetailDir> detail_dirs_;
    std::vector<std::string> leftovers_;
    std::vector<std::string> missing_;  // what the bundle lacks, once its writing failed
    std::string map_temp_;              // the redaction map, beside the bundle, not yet renamed
    std::vector<ModuleCollection> modules_;
    std::unordered_map<std::uint64_t, std::size_t> index_;  // module id -> its place in modules_
    std::size_t total_ = 0, done_ = 0;
    std::string interrupted_;  // why the collection was cut short, or empty
    std::string write_error_;  // the first failure to write the bundle, or empty
    std::vector<std::string> warnings_;
    Clock::time_point started_, finished_;  // the first events sent; the manifest written
    WallClock::time_point started_at_, finished_at_;
    std::vector<BundleFile> checksums_;               // every file but the manifest, once whole
    std::map<std::string, std::size_t> checksum_at_;  // path -> its place in checksums_
    Redactor redactor_;
    // Last: it goes first, once the work it was given, which refers to the
    // members above, has run.
    BundleWriter writer_;
};

}  // namespace ts::svc
