/*
 * Reduces a finished collection to figures, rows, warnings and an exit status, and turns the
 * figures and rows into JSON. result_of() fills the summary and warnings first, then the totals,
 * and derives the exit status and message from the collection's failure, its interruption and its
 * events. totals_of() works from its two arguments alone and keeps no state, so the manifest can
 * call it too and gets the same figures for the same input. The collection's end time must be set
 * before either is called, because the duration is taken from it.
 */
#include "bundle/collection_result.h"

#include <algorithm>

#include "bundle/bundle_checksums.h"
#include "bundle/finished_collection.h"
#include "kit/safe_name.h"
#include "page/summary.h"
#include "wire/outcome.h"

namespace ts::svc {
namespace {

// True for no modules at all and for modules without events, since all_of() holds over an empty
// range; result_of() therefore passes the number of events along as well.
bool every_event_completed(const std::vector<ModuleCollection> &modules)
{
    return std::all_of(modules.begin(), modules.end(), [](const ModuleCollection &m) {
        return std::all_of(m.jobs.begin(), m.jobs.end(),
                           [](const Job &job) { return job.status == JobStatus::kCompleted; });
    });
}

// A row per module and event, and a warning per file that did not come.
void summarize(const FinishedCollection &c, CollectionResult &result)
{
    for (const ModuleCollection &m : c.modules) {
        std::string name = printable(m.reg.name);
        for (const Job &job : m.jobs)
            result.summary.push_back({name, event_name(job.event.code), job.status, job.bytes,
                                      job.dump_bytes(), job.dump_files.size(), job.duration_ms()});
        // A missing reason reaches the warning as an empty text.
        for (const CollectedFile &f : m.files)
            if (f.status != FileStatus::kCopied)
                result.warnings.push_back(
                    file_warning(name, std::string(identifier(f.kind)), printable(f.source),
                                 std::string(identifier(f.status)), f.reason.value_or("")));
    }
}

}  // namespace

Totals totals_of(const FinishedCollection &c, const BundleChecksums &sums)
{
    // Seeding each ending with 0 keeps those that no event reached in the output: with two
    // completed events and nothing else, the other endings still appear, as 0.
    Totals t;
    for (JobStatus s : kJobEndings)
        t.statuses[s] = 0;
    for (const ModuleCollection &m : c.modules) {
        // A module counts once however many events it has, and not at all without any: modules
        // with 2, 0 and 1 events make 2.
        t.modules += m.jobs.empty() ? 0 : 1;
        for (const Job &job : m.jobs) {
            ++t.statuses[job.status];
            t.bytes += job.bytes;
            t.discarded += job.discarded;
            t.dump_files += job.dump_files.size();
            t.dump_bytes += job.dump_bytes();
        }
        // The conditional picks one of the two counters itself, and += 1 raises it. The test is
        // the one summarize() uses, so files_not_copied equals the number of warnings.
        for (const CollectedFile &f : m.files)
            (f.status == FileStatus::kCopied ? t.files_copied : t.files_not_copied) += 1;
    }
    t.events = c.events;
    t.bundle_files = sums.files().size();
    t.bundle_bytes = sums.bytes();
    t.duration_ms = ms_between(c.started, c.finished);
    return t;
}

CollectionResult result_of(const FinishedCollection &c, const BundleChecksums &sums,
                           std::string archive)
{
    CollectionResult result;
    result.bundle = c.bundle.path();
    result.archive = std::move(archive);
    summarize(c, result);
    result.totals = totals_of(c, sums);
    Outcome outcome = collection_outcome(c.failure.what(), c.interrupted,
                                         every_event_completed(c.modules), c.events);
    result.exit = outcome.exit;
    result.message = outcome.message;
    return result;
}

nlohmann::json totals_json(const Totals &t)
{
    // Made an object explicitly, since a default json value is null and would stay so if the map
    // were empty.
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto &[status, times] : t.statuses)
        statuses[std::string(identifier(status))] = times;
    return {
        {"modules", t.modules},
        {"events", t.events},
        {"statuses", statuses},
        {"bytes", t.bytes},
        {"discarded_bytes", t.discarded},
        {"dump_files", t.dump_files},
        {"dump_bytes", t.dump_bytes},
        {"files_copied", t.files_copied},
        {"files_not_copied", t.files_not_copied},
        {"bundle_files", t.bundle_files},
        {"bundle_bytes", t.bundle_bytes},
        {"duration_ms", t.duration_ms},
    };
}

nlohmann::json summary_json(const std::vector<SummaryRow> &rows)
{
    // An explicit array, so that no rows give [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const SummaryRow &r : rows)
        out.push_back({{"module", r.module},
                       {"event", r.event},
                       {"status", identifier(r.status)},
                       {"bytes", r.bytes},
                       {"dump_bytes", r.dump_bytes},
                       {"dump_files", r.dump_files},
                       {"duration_ms",
                        r.duration_ms ? nlohmann::json(*r.duration_ms) : nlohmann::json(nullptr)}});
    return out;
}

}  // namespace ts::svc
