/*
 * Plans a collection in one pass and turns the plan into JSON in another. plan_collection reads
 * the shared list once, has planned_modules lay out directories and jobs, lets a single
 * ModuleFiles object fill in each module's files, and adds up the bounds. plan_json only arranges
 * what the plan holds, so the limits of the request are applied before it runs.
 */
#include "collection/collection_plan.h"

#include <algorithm>

#include "bundle/module_files.h"
#include "collection/planned_modules.h"
#include "kit/safe_name.h"

namespace ts::svc {
namespace {

nlohmann::json text_or_null(const std::optional<std::string> &t)
{
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

// Uses the same keys as the manifest's file entries, except registered_by, size and sha256.
nlohmann::json file_json(const CollectedFile &f)
{
    return {{"kind", identifier(f.kind)},       {"source", printable(f.source)},
            {"via", text_or_null(f.via)},       {"status", identifier(f.status)},
            {"reason", text_or_null(f.reason)}, {"bytes", f.bytes},
            {"discarded_bytes", f.discarded},   {"path", text_or_null(f.path)}};
}

}  // namespace

CollectionPlan plan_collection(const CollectRequest &request,
                               const std::vector<const ModuleRecord *> &chosen,
                               const RuntimePaths &paths, const DumpRegistrations &registrations,
                               const std::vector<std::string> &known_names, int service_dir)
{
    CollectionPlan plan;
    plan.shared_list = paths.dump_list;
    std::string warning;
    SharedList list = read_shared_list(service_dir, ".tech_dump.txt", paths.dump_list, warning);
    if (!warning.empty())
        plan.warnings.push_back(warning);
    for (const std::string &line : list.lines)
        plan.shared_lines.push_back(printable(line));
    ModuleFiles measured(nullptr, paths.root);
    // The returned vector lives until the loop ends, so the loop may change its elements and move
    // their files out.
    for (ModuleCollection &m : planned_modules(request, chosen)) {
        measured.gather(m, registrations.for_module(m.reg.name, m.peer_uid, known_names, list));
        PlannedModule p;
        p.name = printable(m.reg.name);
        p.dir = m.dir;
        for (const Job &job : m.jobs)
            p.events.push_back(event_name(job.event.code));
        p.timeout_s = m.timeout_s;
        // Each event may bring up to the limit; the files together too.
        std::uint64_t files = 0;
        for (const CollectedFile &f : m.files)
            files += f.bytes;
        // With 2 jobs, a limit of 1000 and files of 300 bytes this gives 2300. A module without
        // jobs still counts its files.
        p.max_bytes = m.jobs.size() * request.max_module_bytes + files;
        p.files = std::move(m.files);
        plan.max_bytes += p.max_bytes;
        // A module's events are counted one after another, but modules overlap, so the longest one
        // decides: 3 events of 10 s beside 1 of 60 s give 60, not 90.
        std::int64_t longest = static_cast<std::int64_t>(m.jobs.size()) * m.timeout_s;
        plan.max_duration_s = std::max(plan.max_duration_s, longest);
        plan.modules.push_back(std::move(p));
    }
    // Zero or less leaves the bound alone; a limit of 45 lowers 60 to 45.
    if (request.global_timeout_s > 0)
        plan.max_duration_s = std::min<std::int64_t>(plan.max_duration_s, request.global_timeout_s);
    return plan;
}

nlohmann::json plan_json(const CollectionPlan &plan)
{
    nlohmann::json modules = nlohmann::json::array();
    for (const PlannedModule &m : plan.modules) {
        nlohmann::json files = nlohmann::json::array();
        for (const CollectedFile &f : m.files)
            files.push_back(file_json(f));
        modules.push_back({{"name", m.name},
                           {"dir", m.dir},
                           {"events", m.events},
                           {"timeout_s", m.timeout_s},
                           {"max_bytes", m.max_bytes},
                           {"files", files}});
    }
    return {{"modules", modules},
            {"shared_list", {{"path", plan.shared_list}, {"lines", plan.shared_lines}}},
            {"warnings", plan.warnings},
            {"max_bytes", plan.max_bytes},
            {"max_duration_s", plan.max_duration_s}};
}

}  // namespace ts::svc
