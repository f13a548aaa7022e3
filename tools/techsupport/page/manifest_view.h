// What a bundle's manifest (manifest.json, format 2) says, in the shape the
// page and `show` present it. `show` reads manifests that came from other
// machines, perhaps altered on the way: a key that is missing or holds
// another type reads as absent, never as a failure, and nothing in it is
// trusted beyond its type (texts are escaped wherever they are shown, paths
// are checked before they become links).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/file_kind.h"
#include "wire/file_status.h"
#include "wire/job_status.h"
#include "wire/outcome.h"
#include "wire/word_table.h"

namespace ts::svc {

// A file that a module brought, or asked for and that did not come.
struct FileView {
    std::string module;  // the module's name
    ReadName<FileKind> kind;
    std::string source;  // where it came from
    ReadName<FileStatus> status;
    std::string reason;  // why it did not come, or empty
    std::string path;    // in the bundle, or empty
    std::optional<std::uint64_t> size;
    std::string sha256;  // or empty
};

// One event sent (or to be sent) to one module.
struct JobView {
    std::string module, event;
    ReadName<JobStatus> status;  // names only an ending
    bool sent = false;
    std::optional<std::int64_t> dispatched_ms, ended_ms, duration_ms;
    std::uint64_t bytes = 0;       // output received
    std::uint64_t dump_bytes = 0;  // in its detail dump files
    std::string output;            // its output file in the bundle, or empty
    std::vector<std::string> dump_files;
};

struct ManifestView {
    std::string bundle;
    std::string host, kernel;
    std::string tool, libraries;      // "name version" pairs, ", " between them
    std::vector<std::string> events;  // asked: "basic", "match-mac 00:1a:..."
    std::string started;              // UTC
    std::optional<std::int64_t> duration_ms, timeout_s;
    bool redacted = false;
    std::string interrupted, write_error;
    std::vector<std::string> missing, warnings;
    nlohmann::json totals = nlohmann::json::object();  // as the manifest has it
    std::vector<JobView> jobs;                         // in the manifest's order
    std::vector<FileView> files;                       // module by module
    std::set<std::string> bundle_files;                // what the bundle holds

    Outcome outcome() const;
    // Label and value, in the order a reader wants them: bundle, host,
    // kernel, versions, events, start, duration, time-out, outcome,
    // redaction, then what the bundle lacks and the warnings.
    std::vector<std::pair<std::string, std::string>> header() const;
    // The totals in one sentence: "3 modules, 4 events: 3 completed, 1
    // timed out; 774 bytes of output, ...".
    std::string totals_text() const;
};

// Throws std::runtime_error for a document that is not a manifest of
// format 2.
ManifestView view_of(const nlohmann::json &manifest);

// An event's status as a manifest records it: an ending, or a name the
// vocabulary does not have.
ReadName<JobStatus> ending_named(std::string text);

// Milliseconds as seconds to the millisecond: "1.250".
std::string seconds_text(std::int64_t ms);

}  // namespace ts::svc
