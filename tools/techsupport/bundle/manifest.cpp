/*
 * Builds the manifest as one JSON tree from a finished collection and the checksums of its bundle.
 * manifest_json() makes a short-lived ManifestOf, whose json() goes from the modules down to their
 * events and files and joins each file to its checksum by its path in the bundle. Sizes and
 * digests are copied from the checksums, not worked out here, so those and the collection's end
 * times must be final before the call. The totals come from totals_of(), which the result of the
 * collection uses as well.
 */
#include "bundle/manifest.h"

#include <cstdio>
#include <ctime>

#include "bundle/bundle_checksums.h"
#include "bundle/collection_result.h"
#include "bundle/finished_collection.h"
#include "bundle/provenance.h"
#include "kit/safe_name.h"
#include "wire/control.h"

namespace ts::svc {
namespace {

// The manifest's format: readers check it before anything else.
constexpr int kFormat = 2;

// ISO 8601 in UTC, to the millisecond: "2024-01-31T23:59:59.123Z".
std::string utc_text(WallClock::time_point t)
{
    // Counts whole milliseconds since 1970 and splits them: 1706745599123 gives 1706745599 seconds
    // for the date and a remainder of 123 for the ".123Z". The time is taken to be 1970 or later,
    // where both parts are non-negative.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // Filled by gmtime_r(), which writes to the caller's struct and not to a static buffer that
    // other threads could overwrite.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The date and time take 19 characters and the milliseconds with the Z take 5, which with the
    // closing NUL makes 25 of the 40 bytes. strftime() returns its length without the NUL, so the
    // second part starts on that NUL and replaces it.
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// Both branches are spelled as json because the conditional operator needs one common type; a bare
// nullptr beside a string would not compile.
nlohmann::json text_or_null(const std::optional<std::string> &t)
{
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

template <typename T>
nlohmann::json value_or_null(const std::optional<T> &v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The manifest of one collection: each entry names a file of the bundle by
// the size and SHA-256 it has now.
class ManifestOf {
public:
    ManifestOf(const FinishedCollection &c, const BundleChecksums &sums) : c_(c), sums_(sums) {}
    nlohmann::json json() const;

private:
    void add_checksum(nlohmann::json &entry, const std::optional<std::string> &path) const;
    nlohmann::json file_json(const CollectedFile &file) const;
    nlohmann::json job_json(const Job &job) const;
    nlohmann::json module_json(const ModuleCollection &m) const;
    nlohmann::json events_asked() const;
    nlohmann::json command_line() const;

    // Borrowed, not copied: both must outlive this object. manifest_json() keeps to that by using
    // it within a single expression, and the json it returns holds its own copies.
    const FinishedCollection &c_;
    const BundleChecksums &sums_;
};

// Sets both keys in every case. Without a path, or with one the checksums do not know, both are
// null and no error is raised, so path must be spelled exactly as the checksums list it.
void ManifestOf::add_checksum(nlohmann::json &entry, const std::optional<std::string> &path) const
{
    const BundleFile *f = path ? sums_.find(*path) : nullptr;
    entry["size"] = f ? nlohmann::json(f->size) : nlohmann::json(nullptr);
    entry["sha256"] = f ? nlohmann::json(f->sha256) : nlohmann::json(nullptr);
}

nlohmann::json ManifestOf::file_json(const CollectedFile &file) const
{
    // The "bytes" here are the count kept by the collection, while the "size" added below comes
    // from the checksums; they are separate figures. A file with no path gets a null size and
    // digest beside its status and reason.
    nlohmann::json entry = {
        {"kind", identifier(file.kind)},
        {"source", file.source},
        {"via", text_or_null(file.via)},
        {"registered_by", file.registered_by ? nlohmann::json{{"uid", file.registered_by->uid},
                                                              {"pid", file.registered_by->pid}}
                                             : nlohmann::json(nullptr)},
        {"status", identifier(file.status)},
        {"reason", text_or_null(file.reason)},
        {"bytes", file.bytes},
        {"discarded_bytes", file.discarded},
        {"path", text_or_null(file.path)},
    };
    add_checksum(entry, file.path);
    return entry;
}

nlohmann::json ManifestOf::job_json(const Job &job) const
{
    nlohmann::json dumps = nlohmann::json::array();
    for (const DumpFile &d : job.dump_files) {
        nlohmann::json entry = {
            {"path", d.path}, {"bytes", d.bytes}, {"discarded_bytes", d.discarded}};
        add_checksum(entry, d.path);
        dumps.push_back(std::move(entry));
    }
    // An entry name left by a module can hold nearly any byte, and the JSON library throws when it
    // serializes text that is not valid UTF-8, hence printable() on the name.
    nlohmann::json refused = nlohmann::json::array();
    for (const RefusedEntry &r : job.refused)
        refused.push_back({{"name", printable(r.name)}, {"reason", r.reason}});
    // Offsets count from the moment the collection's first events went out: an event sent a
    // quarter of a second later has 250. An event that was never sent gets null, as a number
    // worked out from its unset times would mean nothing.
    auto since_start = [this, &job](Clock::time_point t) {
        return job.sent() ? nlohmann::json(ms_between(c_.started, t)) : nlohmann::json(nullptr);
    };
    // A negative completion means that there is none and becomes null, while 0 is a real value and
    // stays 0.
    return {
        {"event", event_name(job.event.code)},
        {"code", job.event.code},
        {"argument", or_null(job.event.body)},
        {"status", identifier(job.status)},
        {"sent", job.sent()},
        {"completion",
         job.completion >= 0 ? nlohmann::json(job.completion) : nlohmann::json(nullptr)},
        {"completion_body", or_null(printable(job.completion_body))},
        {"dispatched_ms", since_start(job.started)},
        {"ended_ms", since_start(job.ended)},
        {"duration_ms", value_or_null(job.duration_ms())},
        {"bytes", job.bytes},
        {"discarded_bytes", job.discarded},
        {"output", or_null(job.output)},
        {"dump_files", dumps},
        {"refused", refused},
    };
}

nlohmann::json ManifestOf::module_json(const ModuleCollection &m) const
{
    nlohmann::json jobs = nlohmann::json::array();
    for (const Job &job : m.jobs)
        jobs.push_back(job_json(job));
    // Files that were not copied are listed too, with their status; a module without files gets an
    // empty array.
    nlohmann::json collected = nlohmann::json::array();
    for (const CollectedFile &f : m.files)
        collected.push_back(file_json(f));
    return {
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
    };
}

// Lists the events of the request, once each and in its order, whatever the modules did with them.
// The "events" figure in the totals is a different thing: it counts events over all modules'
// plans.
nlohmann::json ManifestOf::events_asked() const
{
    nlohmann::json events = nlohmann::json::array();
    for (const EventRequest &e : c_.request.events)
        events.push_back(
            {{"event", event_name(e.code)}, {"code", e.code}, {"argument", or_null(e.body)}});
    return events;
}

nlohmann::json ManifestOf::command_line() const
{
    // No recorded command line is written as null, not as an empty array.
    if (c_.request.command_line.empty())
        return nullptr;
    nlohmann::json args = nlohmann::json::array();
    for (const std::string &arg : c_.request.command_line)
        args.push_back(printable(arg));
    return args;
}

nlohmann::json ManifestOf::json() const
{
    nlohmann::json modules = nlohmann::json::array();
    for (const ModuleCollection &m : c_.modules)
        modules.push_back(module_json(m));
    // The whole bundle as the checksums know it, whether or not a module's entry refers to the
    // file. The "files" inside a module are instead what was taken or tried for that module.
    nlohmann::json files = nlohmann::json::array();
    for (const BundleFile &f : sums_.files())
        files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    // Fetched once and split over two keys of the manifest below.
    nlohmann::json versions = versions_json();
    return {
        {"format", kFormat},
        {"bundle", c_.bundle.name()},
        {"host", host_json()},
        {"tool", versions["tool"]},
        {"libraries", versions["libraries"]},
        {"command_line", command_line()},
        {"started", utc_text(c_.started_at)},
        {"finished", utc_text(c_.finished_at)},
        {"events", events_asked()},
        {"timeout_s", c_.request.timeout_s},
        {"redacted", c_.request.redact},
        {"max_module_bytes", c_.request.max_module_bytes},
        {"interrupted", or_null(c_.interrupted)},
        {"write_error", or_null(c_.failure.what())},
        {"missing", c_.missing},
        {"warnings", c_.warnings},
        {"totals", totals_json(totals_of(c_, sums_))},
        {"files", files},
        {"modules", modules},
    };
}

}  // namespace

nlohmann::json manifest_json(const FinishedCollection &collection, const BundleChecksums &sums)
{
    return ManifestOf(collection, sums).json();
}

}  // namespace ts::svc
