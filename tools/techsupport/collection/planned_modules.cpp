#include "collection/planned_modules.h"

#include <set>
#include <string>

#include "kit/safe_name.h"
#include "registry/registry.h"

namespace ts::svc {

std::vector<ModuleCollection> planned_modules(const CollectRequest &request,
                                              const std::vector<const ModuleRecord *> &chosen)
{
    std::vector<ModuleCollection> modules;
    std::set<std::string> dirs;
    for (const ModuleRecord *record : chosen) {
        ModuleCollection m;
        m.id = record->id;
        m.reg = record->reg;
        m.peer_uid = record->peer_uid;
        m.peer_gid = record->peer_gid;
        m.files_budget = request.max_module_bytes;
        m.timeout_s = request.timeout_for(record->reg.name);
        // Two processes may register one name: the second gets its pid added.
        std::string dir = "modules/" + module_dir_name(record->reg.name);
        if (!dirs.insert(dir).second) {
            // Appended in two steps: "@" + text inserts at the front of a
            // temporary, which GCC 12's release build takes for an
            // overlapping copy (-Wrestrict).
            dir += '@';
            dir += std::to_string(record->peer_pid);
            while (!dirs.insert(dir).second)
                dir += "+";
        }
        m.dir = dir;
        for (const EventRequest &e : request.events)
            if (mask_takes(record->reg.mask, e.code)) {
                Job job;
                job.event = e;
                m.jobs.push_back(std::move(job));
            }
        modules.push_back(std::move(m));
    }
    return modules;
}

}  // namespace ts::svc
