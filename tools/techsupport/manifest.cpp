// manifest.json: what the collection asked, and per module and event what
// came back, as the service received it.
#include <chrono>

#include "collection.h"
#include "safe_name.h"

namespace tsvc {
namespace {

// Writes empty text as null, so that a reader of the manifest sees a missing value and not an
// empty string.
nlohmann::json or_null(const std::string &text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Builds the record of one job. Most keys are there for every job, with null or 0 where there is
// nothing to tell; "refused", "completion_body" and a dump's "discarded_bytes" appear only when
// they have content, so readers must allow for their absence.
nlohmann::json job_json(const Job &job)
{
    // A start time still at its default marks a job that was never sent, and its duration is then
    // 0. For a sent job ended must be set as well, as the duration is ended minus started, cut to
    // whole milliseconds: 1.9 ms gives 1.
    bool sent = job.started != Clock::time_point{};
    auto ms =
        sent
            ? std::chrono::duration_cast<std::chrono::milliseconds>(job.ended - job.started).count()
            : 0;
    nlohmann::json dumps = nlohmann::json::array();
    for (const DumpFile &d : job.dump_files) {
        dumps.push_back({{"path", d.path}, {"bytes", d.bytes}});
        // back() is the object pushed just above, so the key lands on this dump file.
        if (d.discarded > 0)
            dumps.back()["discarded_bytes"] = d.discarded;
    }
    nlohmann::json refused = nlohmann::json::array();
    for (const RefusedEntry &r : job.refused)
        refused.push_back({{"name", printable(r.name)}, {"reason", r.reason}});
    // A negative completion means none and becomes null; 0 is a real value and is kept.
    nlohmann::json j{
        {"event", event_name(job.event.code)},
        {"code", job.event.code},
        {"argument", job.event.body},
        {"status", status_name(job.status)},
        {"sent", sent},
        {"completion",
         job.completion >= 0 ? nlohmann::json(job.completion) : nlohmann::json(nullptr)},
        {"bytes", job.bytes},
        {"discarded_bytes", job.discarded},
        {"duration_ms", ms},
        {"output", or_null(job.output)},
        {"dump_files", dumps},
    };
    if (!refused.empty())
        j["refused"] = refused;
    if (!job.completion_body.empty())
        j["completion_body"] = printable(job.completion_body);
    return j;
}

}  // namespace

// Assembles the whole manifest from the collection's current members and changes none of them. The
// top-level "events" lists what was requested, while the "events" inside a module lists its jobs
// with their results.
nlohmann::json Collection::manifest() const
{
    // Made an array explicitly, because a default json value is null and an empty list would be
    // written as null instead of [].
    nlohmann::json events = nlohmann::json::array();
    for (const EventRequest &e : request_.events)
        events.push_back({{"event", event_name(e.code)}, {"code", e.code}, {"argument", e.body}});
    nlohmann::json modules = nlohmann::json::array();
    for (const ModuleCollection &m : modules_) {
        nlohmann::json jobs = nlohmann::json::array();
        for (const Job &job : m.jobs)
            jobs.push_back(job_json(job));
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
            {"files", m.files},
        });
    }
    // Each element is a pair that starts with a string, which makes nlohmann read the braces as an
    // object; an element of another shape would turn the whole into an array.
    return {
        {"format", 1},
        {"bundle", bundle_.name()},
        {"started", started_at_},
        {"finished", finished_at_},
        {"events", events},
        {"timeout_s", request_.timeout_s},
        {"redacted", request_.redact},
        {"max_module_bytes", request_.max_module_bytes},
        {"interrupted", or_null(interrupted_)},
        {"write_error", or_null(write_error_)},
        {"missing", missing_},
        {"warnings", warnings_},
        {"modules", modules},
    };
}

}  // namespace tsvc
