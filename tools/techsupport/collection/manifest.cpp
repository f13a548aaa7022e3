// manifest.json: where and with what the bundle was made, what the
// collection asked, per module and event what came back as the service
// received it, and a size and SHA-256 for every file of the bundle. A value
// that is not known or does not apply is null, never left out and never an
// empty text, so that a reader tells "none" from "forgotten" (the modules'
// listing follows the same rule). docs/manifest.schema.json describes it.
#include <ctime>
#include <map>

#include "bundle/provenance.h"
#include "collection/collection.h"
#include "kit/safe_name.h"
#include "page/summary.h"
#include "wire/control.h"

namespace ts::svc {
namespace {

// The manifest's format: readers check it before anything else.
constexpr int kFormat = 2;

// totals() starts each of these at 0, so a reader finds the key even when no job ended that way. A
// status outside the list gets a key only once a job has it.
constexpr JobStatus kEndings[] = {JobStatus::kCompleted, JobStatus::kTimedOut, JobStatus::kNoSpace,
                                  JobStatus::kDisconnected, JobStatus::kInterrupted};

// Cuts off the fraction instead of rounding: 1.9 ms gives 1. The result is negative if to lies
// before from.
std::int64_t ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ISO 8601 in UTC, to the millisecond: "2024-01-31T23:59:59.123Z".
std::string utc_text(WallClock::time_point t)
{
    // Seconds and milliseconds are both taken from this one count, so they cannot disagree:
    // 1706745599123 splits into 1706745599 and 123. The split expects a time from 1970 on, since
    // the remainder of a negative count is negative.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    // n leaves out the closing zero, so the next call writes over it and carries on the text. The
    // 19 characters here and the 5 of ".123Z" fit well into the buffer.
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// A start time still at its default value stands for "never sent". Ask this before subtracting
// from job.started, or the duration counts from the clock's own zero.
bool sent(const Job &job)
{
    return job.started != Clock::time_point{};
}

// Kept apart from job.bytes: the totals and the summary report the two side by side, so neither
// may be added into the other.
std::uint64_t dump_bytes(const Job &job)
{
    std::uint64_t sum = 0;
    for (const DumpFile &d : job.dump_files)
        sum += d.bytes;
    return sum;
}

}  // namespace

// Sets both keys in every case, to null when there is no path or no sum is recorded for it.
// checksum_at_ holds positions in checksums_, so reordering or removing entries there without
// updating the map would attach another file's sum.
void Collection::add_checksum(nlohmann::json &entry, const std::optional<std::string> &path) const
{
    // Sizes and sums of what the bundle holds now: after redaction a file's
    // size may differ from the bytes that were taken.
    const BundleFile *f = nullptr;
    if (path) {
        auto it = checksum_at_.find(*path);
        f = it == checksum_at_.end() ? nullptr : &checksums_[it->second];
    }
    entry["size"] = f ? nlohmann::json(f->size) : nlohmann::json(nullptr);
    entry["sha256"] = f ? nlohmann::json(f->sha256) : nlohmann::json(nullptr);
}

// registered_by is null as a whole or an object with both uid and pid, so a reader needs only one
// test. A file without a path gets a null size and sum as well.
nlohmann::json Collection::file_json(const CollectedFile &file) const
{
    auto text = [](const std::optional<std::string> &t) {
        return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
    };
    nlohmann::json entry = {
        {"kind", file.kind},
        {"source", file.source},
        {"via", text(file.via)},
        {"registered_by", file.registered_by ? nlohmann::json{{"uid", file.registered_by->uid},
                                                              {"pid", file.registered_by->pid}}
                                             : nlohmann::json(nullptr)},
        {"status", file.status},
        {"reason", text(file.reason)},
        {"bytes", file.bytes},
        {"discarded_bytes", file.discarded},
        {"path", text(file.path)},
    };
    add_checksum(entry, file.path);
    return entry;
}

nlohmann::json Collection::job_json(const Job &job) const
{
    // Made an array at once because a default json value is null: a job without dump files must
    // show an empty list, not "not known".
    nlohmann::json dumps = nlohmann::json::array();
    for (const DumpFile &d : job.dump_files) {
        nlohmann::json entry = {
            {"path", d.path}, {"bytes", d.bytes}, {"discarded_bytes", d.discarded}};
        add_checksum(entry, d.path);
        dumps.push_back(std::move(entry));
    }
    nlohmann::json refused = nlohmann::json::array();
    for (const RefusedEntry &r : job.refused)
        refused.push_back({{"name", printable(r.name)}, {"reason", r.reason}});
    // Tests whether the job was sent, not the time it is given, so an unsent job shows null for
    // its end too. Each value is cut to whole milliseconds on its own: a start at 120.6 and an end
    // at 122.5 give 120 and 122, yet a duration of 1.
    auto since_start = [this, &job](Clock::time_point t) {
        return sent(job) ? nlohmann::json(ms_between(started_, t)) : nlohmann::json(nullptr);
    };
    // A negative completion means there is none and becomes null, while 0 is a real value and is
    // kept.
    return {
        {"event", event_name(job.event.code)},
        {"code", job.event.code},
        {"argument", or_null(job.event.body)},
        {"status", status_name(job.status)},
        {"sent", sent(job)},
        {"completion",
         job.completion >= 0 ? nlohmann::json(job.completion) : nlohmann::json(nullptr)},
        {"completion_body", or_null(printable(job.completion_body))},
        {"dispatched_ms", since_start(job.started)},
        {"ended_ms", since_start(job.ended)},
        {"duration_ms",
         sent(job) ? nlohmann::json(ms_between(job.started, job.ended)) : nlohmann::json(nullptr)},
        {"bytes", job.bytes},
        {"discarded_bytes", job.discarded},
        {"output", or_null(job.output)},
        {"dump_files", dumps},
        {"refused", refused},
    };
}

// Counts everything afresh from modules_, checksums_ and the two clock times, so call it once the
// jobs have ended and the bundle's files are summed. manifest() and summarize() each call it, and
// their figures agree only if nothing changes in between.
Totals Collection::totals() const
{
    Totals t;
    for (JobStatus s : kEndings)
        t.statuses[status_name(s)] = 0;
    for (const ModuleCollection &m : modules_) {
        // A module whose mask took none of the requested events has no jobs and is not counted
        // here, though its files still are below.
        t.modules += m.jobs.empty() ? 0 : 1;
        for (const Job &job : m.jobs) {
            ++t.statuses[status_name(job.status)];
            t.bytes += job.bytes;
            t.discarded += job.discarded;
            t.dump_files += job.dump_files.size();
            t.dump_bytes += dump_bytes(job);
        }
        // Only the exact status "copied" counts as copied; every other text, whatever the reason,
        // falls into files_not_copied.
        for (const CollectedFile &f : m.files)
            (f.status == "copied" ? t.files_copied : t.files_not_copied) += 1;
    }
    t.events = total_;
    t.bundle_files = checksums_.size();
    // Adds the sizes of the files as the bundle holds them, so the sum need not equal bytes plus
    // dump_bytes.
    for (const BundleFile &f : checksums_)
        t.bundle_bytes += f.size;
    t.duration_ms = ms_between(started_, finished_);
    return t;
}

nlohmann::json totals_json(const Totals &t)
{
    return {
        {"modules", t.modules},
        {"events", t.events},
        {"statuses", t.statuses},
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

// Keeps the order of the rows. A row without a duration, as summarize() leaves it for an unsent
// job, gets null instead of 0, which would read as an instant answer.
nlohmann::json summary_json(const std::vector<SummaryRow> &rows)
{
    nlohmann::json out = nlohmann::json::array();
    for (const SummaryRow &r : rows)
        out.push_back({{"module", r.module},
                       {"event", r.event},
                       {"status", r.status},
                       {"bytes", r.bytes},
                       {"dump_bytes", r.dump_bytes},
                       {"dump_files", r.dump_files},
                       {"duration_ms",
                        r.duration_ms ? nlohmann::json(*r.duration_ms) : nlohmann::json(nullptr)}});
    return out;
}

nlohmann::json Collection::manifest() const
{
    nlohmann::json events = nlohmann::json::array();
    for (const EventRequest &e : request_.events)
        events.push_back(
            {{"event", event_name(e.code)}, {"code", e.code}, {"argument", or_null(e.body)}});
    // Stays null when the request brought no command line; an empty array would instead claim a
    // command without words.
    nlohmann::json command_line = nullptr;
    if (!request_.command_line.empty()) {
        command_line = nlohmann::json::array();
        for (const std::string &arg : request_.command_line)
            command_line.push_back(printable(arg));
    }
    nlohmann::json modules = nlohmann::json::array();
    for (const ModuleCollection &m : modules_) {
        nlohmann::json jobs = nlohmann::json::array();
        for (const Job &job : m.jobs)
            jobs.push_back(job_json(job));
        // Holds what was tried for this module, including files that were not copied. The
        // top-level "files" list further down holds only what has a sum in the bundle.
        nlohmann::json collected = nlohmann::json::array();
        for (const CollectedFile &f : m.files)
            collected.push_back(file_json(f));
        modules.push_back({
            {"name", printable(m.reg.name)},
            {"dir", m.dir},
            {"pid", m.reg.pid},
            {"uid", m.peer_uid},
            {"tech_times", m.reg.tech_times},
            {"mask", m.reg.mask},
            {"detail_dir", or_null(m.detail_dir)},
            {"ignored_messages", m.ignored},
            {"events", jobs},
            {"files", collected},
        });
    }
    nlohmann::json files = nlohmann::json::array();
    for (const BundleFile &f : checksums_)
        files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    // Not const on purpose of the lookups below: on a non-const object, operator[] gives null for
    // an absent key, which fits the manifest's rule.
    nlohmann::json versions = versions_json();
    // nlohmann::json sorts an object's keys, so the order written here is not the order in the
    // output. The started and finished texts come from the wall clock, while the duration in the
    // totals comes from a separate pair of times, so subtracting the texts need not give it.
    return {
        {"format", kFormat},
        {"bundle", bundle_.name()},
        {"host", host_json()},
        {"tool", versions["tool"]},
        {"libraries", versions["libraries"]},
        {"command_line", command_line},
        {"started", utc_text(started_at_)},
        {"finished", utc_text(finished_at_)},
        {"events", events},
        {"timeout_s", request_.timeout_s},
        {"redacted", request_.redact},
        {"max_module_bytes", request_.max_module_bytes},
        {"interrupted", or_null(interrupted_)},
        {"write_error", or_null(write_error_)},
        {"missing", missing_},
        {"warnings", warnings_},
        {"totals", totals_json(totals())},
        {"files", files},
        {"modules", modules},
    };
}

// Fills the result for the caller from the same jobs and files as the manifest. Rows and warnings
// are appended to what the result already holds, so a second call on one result would double them;
// the totals are replaced.
void Collection::summarize(CollectionResult &result) const
{
    for (const ModuleCollection &m : modules_) {
        std::string name = printable(m.reg.name);
        for (const Job &job : m.jobs) {
            // Filled by position: bytes, dump bytes and the number of dump files are all plain
            // numbers, so a changed field order in SummaryRow could swap them without an error.
            SummaryRow row{name,
                           event_name(job.event.code),
                           status_name(job.status),
                           job.bytes,
                           dump_bytes(job),
                           job.dump_files.size(),
                           std::nullopt};
            if (sent(job))
                row.duration_ms = ms_between(job.started, job.ended);
            result.summary.push_back(std::move(row));
        }
        // Each file that was not copied becomes a warning under its module's name, with an empty
        // reason where none was recorded.
        for (const CollectedFile &f : m.files)
            if (f.status != "copied")
                result.warnings.push_back(file_warning(name, f.kind, printable(f.source), f.status,
                                                       f.reason.value_or("")));
    }
    result.totals = totals();
}

}  // namespace ts::svc
