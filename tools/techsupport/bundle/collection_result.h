// What a finished collection comes to: the exit status and why, and what
// `collect` shows (a row per module and event, the totals, a warning per
// file a module asked for that did not come). The totals are the
// manifest's too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/job_status.h"
#include "wire/request.h"

namespace ts::svc {

struct FinishedCollection;
class BundleChecksums;

// One row of what `collect` shows (summary.h): a module's event as it ended.
struct SummaryRow {
    std::string module;  // as shown (printable())
    std::string event;
    JobStatus status = JobStatus::kPending;
    std::uint64_t bytes = 0;
    std::uint64_t dump_bytes = 0;
    std::size_t dump_files = 0;
    std::optional<std::int64_t> duration_ms;  // for an event that was sent
};

// The collection's figures, in the manifest and beside the summary.
struct Totals {
    std::uint64_t modules = 0;  // those sent at least one event
    std::size_t events = 0;
    std::map<JobStatus, std::uint64_t> statuses;  // every ending, 0 or more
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

// The figures of a collection whose bundle holds the files of sums.
Totals totals_of(const FinishedCollection &collection, const BundleChecksums &sums);

// The result of a collection, once its bundle is as it stays; archive is
// the path of its archive, or empty.
CollectionResult result_of(const FinishedCollection &collection, const BundleChecksums &sums,
                           std::string archive);

// The summary and the totals as the manifest and the "done" reply write
// them.
nlohmann::json summary_json(const std::vector<SummaryRow> &rows);
nlohmann::json totals_json(const Totals &totals);

}  // namespace ts::svc
