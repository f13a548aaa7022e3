// What one module of a collection was sent and brought: its events (jobs),
// as the collection's state machine runs them and as the manifest records
// them, and the files taken besides its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bundle/bundle_writer.h"
#include "bundle/collected_file.h"
#include "bundle/detail_dir.h"
#include "wire/job_status.h"
#include "wire/protocol.h"
#include "wire/request.h"

namespace ts::svc {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

std::int64_t ms_between(Clock::time_point from, Clock::time_point to);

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

    // Whether the event went to the module (one interrupted before its
    // turn did not).
    bool sent() const { return started != Clock::time_point{}; }
    // From its sending to its end, for one that was sent.
    std::optional<std::int64_t> duration_ms() const;
    std::uint64_t dump_bytes() const;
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

}  // namespace ts::svc
