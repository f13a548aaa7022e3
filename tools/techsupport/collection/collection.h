// One collection: the events of a request sent to each chosen module in
// turn (modules in parallel), output gathered into the bundle as it
// arrives, each module's event ended by its completion, its time-out or its
// disconnection. Once every event has ended, the bundle is completed from
// the finished record (bundle/bundle_completion.h) with the files the
// modules registered, their experience-collection and device-intelligence
// files, the manifest and the archive.
//
// What a module brings is bounded (max_module_bytes per event, and once
// more for its files) and read only with its own uid's rights; the
// directory handed to it for its detail dump files is taken back before
// anything in it is read (detail_dir.h). The bundle is written for the
// user who asked for it, in a directory that user may write, and given to
// them once whole.
//
// Single-threaded: the service's loop calls every member. The writer
// thread is bundle_writer.h's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/bundle_writer.h"
#include "bundle/collection_result.h"
#include "bundle/detail_dir.h"
#include "bundle/finished_collection.h"
#include "bundle/module_collection.h"
#include "kit/first_failure.h"
#include "kit/paths.h"
#include "registry/dump_registrations.h"
#include "wire/request.h"

namespace ts::svc {

struct ModuleRecord;

class Collection {
public:
    // An event sent to a module and not ended yet.
    struct Waiting {
        std::string module;  // as shown (printable())
        std::string event;
        std::int64_t elapsed_ms = 0;
        int timeout_s = 0;
    };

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
    // Cancels it for reason at deadline, whatever its events' time-outs.
    void end_by(Clock::time_point deadline, std::string reason);

    bool done() const { return done_ == total_; }
    std::optional<Clock::time_point> next_deadline() const;
    // The events that modules are working on, in the modules' order.
    std::vector<Waiting> waiting(Clock::time_point now) const;
    // Grows whenever an event is sent or ends: what waiting() gives has
    // changed since a caller last saw another value.
    std::uint64_t changes() const { return changes_; }
    std::size_t total() const { return total_; }
    const std::string &bundle_path() const { return bundle_.path(); }
    // Partial bundles that earlier collections left in the output directory.
    const std::vector<std::string> &leftovers() const { return leftovers_; }

    // Once done(): lets the writer finish its work, then hands the record
    // to the bundle's completion (files, redaction, manifest, archive).
    // service_dir is the service's runtime directory, open (the shared list
    // is read there). The collection is spent afterwards.
    CollectionResult finish(const DumpRegistrations &registrations,
                            const std::vector<std::string> &known_names, int service_dir);

private:
    // A detail directory and the modules (all of one uid) that write there.
    struct DetailDir {
        std::string relative;
        uid_t uid = 0;
        std::vector<std::size_t> modules;  // places in modules_
        std::size_t running = 0;           // their detail events not yet ended
        bool taken = false;
        TakenBack back;  // what the writer took back, once it has
    };

    ModuleCollection *find(std::uint64_t module);
    void prepare_detail_dirs();
    void prepare_detail_dir(std::size_t module);
    void begin_job(ModuleCollection &m, Clock::time_point now);
    void end_job(ModuleCollection &m, JobStatus status, Clock::time_point now);
    void pass_deadline(Clock::time_point now);
    void append_output(ModuleCollection &m, Job &job, std::string_view body);
    void write_failed(const std::string &what, Clock::time_point now);
    void detail_ended(const ModuleCollection &m, Clock::time_point now);
    void take_back_dir(DetailDir &d);
    void take_writer_failure(Clock::time_point now);
    SharedList shared_list(int service_dir);
    void settle_writer();
    FinishedCollection finished();

    CollectRequest request_;
    RuntimePaths paths_;
    Requester requester_;
    Hooks hooks_;
    Bundle bundle_;
    std::vector<DetailDir> detail_dirs_;
    std::vector<std::string> leftovers_;
    std::vector<std::string> missing_;  // what the bundle lacks, once its writing failed
    std::vector<ModuleCollection> modules_;
    std::unordered_map<std::uint64_t, std::size_t> index_;  // module id -> its place in modules_
    std::size_t total_ = 0, done_ = 0;
    std::uint64_t changes_ = 0;
    std::string interrupted_;  // why the collection was cut short, or empty
    // The whole collection's deadline, while it is still ahead.
    std::optional<Clock::time_point> deadline_;
    bool deadline_passed_ = false;
    // An end set from outside (another uid's deadline), and why.
    std::optional<Clock::time_point> end_by_;
    std::string end_by_reason_;
    FirstFailure failure_;  // the first failure to write the bundle
    std::vector<std::string> warnings_;
    Clock::time_point started_;  // the first events sent
    WallClock::time_point started_at_;
    // Last: it goes first, once the work it was given, which refers to the
    // members above, has run.
    BundleWriter writer_;
};

}  // namespace ts::svc
