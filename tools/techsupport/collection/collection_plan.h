// What a collection would do, found without sending a single event (a dry
// run): the modules it would take and their events and time-outs, the
// files each would bring, opened just as the collection opens them (with
// the rights of whoever registered them) and measured instead of copied,
// the shared list's lines, and an upper bound of what the modules can
// bring. What the modules print in answer to their events cannot be known
// before: the bound counts the most each event may bring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/collected_file.h"
#include "kit/paths.h"
#include "registry/dump_registrations.h"
#include "wire/request.h"

namespace ts::svc {

struct ModuleRecord;

struct PlannedModule {
    std::string name;  // as shown (printable())
    std::string dir;   // in the bundle
    std::vector<std::string> events;
    int timeout_s = 0;
    std::vector<CollectedFile> files;  // each "would_copy", or why not
    std::uint64_t max_bytes = 0;       // the most it can bring
};

struct CollectionPlan {
    std::vector<PlannedModule> modules;
    std::string shared_list;                // its path
    std::vector<std::string> shared_lines;  // "file,module", as read
    std::vector<std::string> warnings;      // why the list was not read, ...
    // The most the modules can bring (outputs, dump files, their files),
    // besides the manifest and the page.
    std::uint64_t max_bytes = 0;
    // The longest the collection can take, its modules running side by side.
    std::int64_t max_duration_s = 0;
};

// service_dir is the service's runtime directory, open (the shared list is
// read there).
CollectionPlan plan_collection(const CollectRequest &request,
                               const std::vector<const ModuleRecord *> &chosen,
                               const RuntimePaths &paths, const DumpRegistrations &registrations,
                               const std::vector<std::string> &known_names, int service_dir);

nlohmann::json plan_json(const CollectionPlan &plan);

}  // namespace ts::svc
