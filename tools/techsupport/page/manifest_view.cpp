/*
 * Turns a manifest's JSON into a ManifestView and derives the outcome, header rows and totals
 * sentence from it. view_of checks the format, reads the top-level keys and the list of bundle
 * files, then has add_module append each module's jobs and files. Reads go through small helpers
 * that answer a missing key or a wrong type with an empty value, so after the format check a
 * malformed field leaves a gap instead of an exception. The list of bundle files must be complete
 * before the modules are read, because dump files are checked against it.
 */
#include "page/manifest_view.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ts::svc {
namespace {

using Json = nlohmann::json;

// Looks a key up without throwing: a j that is no object, or lacks the key, yields a shared null,
// so calls can be nested as in at(at(manifest, "host"), "name"). The result otherwise refers into
// j and is valid only as long as j is.
const Json &at(const Json &j, const char *key)
{
    static const Json kNull;
    if (!j.is_object())
        return kNull;
    auto it = j.find(key);
    return it == j.end() ? kNull : *it;
}

// Gives a shared empty array for anything but an array, so callers can loop over the result
// without a check.
const Json &array_at(const Json &j, const char *key)
{
    static const Json kEmpty = Json::array();
    const Json &a = at(j, key);
    return a.is_array() ? a : kEmpty;
}

std::string text(const Json &j)
{
    return j.is_string() ? j.get<std::string>() : std::string();
}

std::optional<std::int64_t> integer(const Json &j)
{
    // Must come before the signed test, since nlohmann's is_number_integer is also true for
    // unsigned values. A value above the int64 maximum is held at that maximum instead of wrapping
    // to a negative number. Floating-point numbers match neither test and read as absent.
    if (j.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            j.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    if (j.is_number_integer())
        return j.get<std::int64_t>();
    return std::nullopt;
}

// For figures that are summed or printed, where absent and negative both become 0; size_of keeps
// them apart from a real 0 by returning nullopt.
std::uint64_t count(const Json &j)
{
    auto n = integer(j);
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::optional<std::uint64_t> size_of(const Json &j)
{
    auto n = integer(j);
    if (!n || *n < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// "name version, name version" of an object of texts.
std::string versions(const Json &j)
{
    std::string out;
    if (!j.is_object())
        return out;
    for (const auto &[name, version] : j.items()) {
        if (!out.empty())
            out += ", ";
        // In steps, not as one sum of temporaries (GCC 12's -Wrestrict).
        out += name;
        if (version.is_string()) {
            out += ' ';
            out += version.get_ref<const std::string &>();
        }
    }
    return out;
}

// Appends one module's events to v.jobs and its files to v.files: for each event first the dump
// files, then the refused names, and after the events the module's own files. It reads
// v.bundle_files, which view_of must have filled.
void add_module(ManifestView &v, const Json &m)
{
    std::string name = text(at(m, "name"));
    for (const Json &e : array_at(m, "events")) {
        JobView job;
        job.module = name;
        job.event = text(at(e, "event"));
        job.status = ending_named(text(at(e, "status")));
        job.reason = text(at(e, "reason"));
        // The type is tested first because get<bool> throws for a value that is not a boolean.
        job.sent = at(e, "sent").is_boolean() && at(e, "sent").get<bool>();
        job.dispatched_ms = integer(at(e, "dispatched_ms"));
        job.ended_ms = integer(at(e, "ended_ms"));
        job.duration_ms = integer(at(e, "duration_ms"));
        job.bytes = count(at(e, "bytes"));
        job.output = text(at(e, "output"));
        for (const Json &d : array_at(e, "dump_files")) {
            FileView f{name,
                       ReadName<FileKind>(FileKind::kDump),
                       text(at(d, "path")),
                       ReadName<FileStatus>(FileStatus::kCopied),
                       "",
                       text(at(d, "path")),
                       size_of(at(d, "size")),
                       text(at(d, "sha256"))};
            // A dump file that the manifest's own file list lacks is shown as missing. Clearing
            // its path keeps it out of job.dump_files below and so out of the job's links; its
            // source still names it in the files table.
            if (!v.bundle_files.count(f.path)) {
                f.status = ReadName<FileStatus>(FileStatus::kMissing);
                f.path.clear();
            }
            // Added whether or not the file is in the bundle, so dump_bytes can be above zero
            // while dump_files is empty.
            job.dump_bytes += count(at(d, "bytes"));
            if (!f.path.empty())
                job.dump_files.push_back(f.path);
            v.files.push_back(std::move(f));
        }
        // A refused name has no path, size or checksum; it becomes a row in the files table that
        // carries only the name and the reason.
        for (const Json &r : array_at(e, "refused"))
            v.files.push_back({name, ReadName<FileKind>(FileKind::kDetailDir), text(at(r, "name")),
                               ReadName<FileStatus>(FileStatus::kRefused), text(at(r, "reason")),
                               "", std::nullopt, ""});
        v.jobs.push_back(std::move(job));
    }
    for (const Json &f : array_at(m, "files"))
        v.files.push_back({name, ReadName<FileKind>(text(at(f, "kind"))), text(at(f, "source")),
                           ReadName<FileStatus>(text(at(f, "status"))), text(at(f, "reason")),
                           text(at(f, "path")), size_of(at(f, "size")), text(at(f, "sha256"))});
}

}  // namespace

// A known status that is not an ending loses its value but keeps its text. Callers then treat it
// like an unknown name: it does not match kCompleted, and its table cell gets no colour class.
ReadName<JobStatus> ending_named(std::string text)
{
    ReadName<JobStatus> status(std::move(text));
    if (status.value && !is_ending(*status.value))
        status.value.reset();
    return status;
}

std::string seconds_text(std::int64_t ms)
{
    // Room enough for any int64: the longest result has a sign, 16 digits, a point and 3 decimals,
    // 21 characters.
    char out[32];
    std::snprintf(out, sizeof out, "%.3f", static_cast<double>(ms) / 1000);
    return out;
}

ManifestView view_of(const Json &manifest)
{
    if (!manifest.is_object())
        throw std::runtime_error("the manifest is not a JSON object");
    // A missing format reads as null, which differs from 2, so it is rejected here too and the
    // message says "its format is null".
    if (at(manifest, "format") != 2)
        throw std::runtime_error("the manifest is not of format 2 (its format is " +
                                 at(manifest, "format").dump() + ")");
    ManifestView v;
    v.bundle = text(at(manifest, "bundle"));
    v.host = text(at(at(manifest, "host"), "name"));
    v.kernel = text(at(at(manifest, "host"), "kernel"));
    v.tool = versions(at(manifest, "tool"));
    v.libraries = versions(at(manifest, "libraries"));
    for (const Json &e : array_at(manifest, "events")) {
        std::string argument = text(at(e, "argument"));
        v.events.push_back(text(at(e, "event")) + (argument.empty() ? "" : " " + argument));
    }
    v.started = text(at(manifest, "started"));
    v.timeout_s = integer(at(manifest, "timeout_s"));
    // Compared as JSON, so only a boolean true counts; the text "true" or the number 1 reads as
    // not redacted.
    v.redacted = at(manifest, "redacted") == true;
    v.interrupted = text(at(manifest, "interrupted"));
    v.write_error = text(at(manifest, "write_error"));
    for (const Json &item : array_at(manifest, "missing"))
        v.missing.push_back(text(item));
    for (const Json &item : array_at(manifest, "warnings"))
        v.warnings.push_back(text(item));
    // Anything but an object leaves the default empty object in place, and the totals then read as
    // 0. The duration below comes from v.totals and so has to be read after this.
    if (at(manifest, "totals").is_object())
        v.totals = at(manifest, "totals");
    v.duration_ms = integer(at(v.totals, "duration_ms"));
    // Must run before the loop over the modules: add_module marks each dump file that is not in
    // this set as missing.
    for (const Json &f : array_at(manifest, "files"))
        if (at(f, "path").is_string())
            v.bundle_files.insert(text(at(f, "path")));
    for (const Json &m : array_at(manifest, "modules"))
        add_module(v, m);
    return v;
}

Outcome ManifestView::outcome() const
{
    // all_of is true for an empty list, so completed alone cannot tell a run without jobs from a
    // successful one; the number of jobs is passed along for that.
    bool completed = std::all_of(jobs.begin(), jobs.end(), [](const JobView &j) {
        return j.status.is(JobStatus::kCompleted);
    });
    return collection_outcome(write_error, interrupted, completed, jobs.size());
}

std::vector<std::pair<std::string, std::string>> ManifestView::header() const
{
    std::string asked;
    for (const std::string &e : events)
        asked += (asked.empty() ? "" : ", ") + e;
    // Rows without a value stay in the list with an empty text, so the order is fixed and the
    // presenter decides what to show for them. The labels are more than display text: the page
    // looks for "Outcome" to colour that row.
    std::vector<std::pair<std::string, std::string>> h = {
        {"Bundle", bundle},
        {"Host", host},
        {"Kernel", kernel},
        {"Tool", tool},
        {"Libraries", libraries},
        {"Events", asked},
        {"Started", started},
        {"Duration", duration_ms ? seconds_text(*duration_ms) + " s" : ""},
        {"Time-out", timeout_s ? std::to_string(*timeout_s) + " s per event" : ""},
        {"Outcome", outcome_text(outcome())},
        {"Redaction", redacted ? "on: addresses replaced by placeholders" : "off"},
    };
    for (const std::string &m : missing)
        h.emplace_back("Missing", m);
    for (const std::string &w : warnings)
        h.emplace_back("Warning", w);
    return h;
}

// Uses the manifest's own totals and does not recount jobs or files, so the sentence can differ
// from the tables if the manifest disagrees with itself.
std::string ManifestView::totals_text() const
{
    auto n = [this](const char *key) { return std::to_string(count(at(totals, key))); };
    // "1 module", "2 modules": the noun follows the figure before it.
    auto of = [this](const char *key, const std::string &noun) {
        std::uint64_t k = count(at(totals, key));
        return std::to_string(k) + " " + noun + (k == 1 ? "" : "s");
    };
    std::string ended;
    const Json &statuses = at(totals, "statuses");
    // Statuses come in the order of their keys, since nlohmann's default object is sorted, and
    // those with a count of 0 are left out. With completed 3, skipped 0 and timed_out 1, two
    // entries remain, joined by a comma.
    if (statuses.is_object())
        for (const auto &[status, times] : statuses.items())
            if (count(times) > 0)
                ended += (ended.empty() ? "" : ", ") + std::to_string(count(times)) + " " +
                         ending_named(status).words_or_text();
    return of("modules", "module") + ", " + of("events", "event") +
           (ended.empty() ? "" : ": " + ended) + "; " + of("bytes", "byte") + " of output, " +
           of("dump_bytes", "byte") + " in " + of("dump_files", "dump file") + "; " +
           of("files_copied", "file") + " copied, " + n("files_not_copied") + " not; " +
           of("bundle_files", "file") + " of " + of("bundle_bytes", "byte") + " in the bundle.";
}

}  // namespace ts::svc
