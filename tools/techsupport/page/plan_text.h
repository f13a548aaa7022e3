// What `collect --dry-run` prints: the modules and events a collection
// would take, the files each would bring or why not, the shared list's
// lines, and the most the bundle can hold.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ts::svc {

// plan as the service sends it (plan_json() of collection/collection_plan.h).
std::string plan_text(const nlohmann::json &plan);

}  // namespace ts::svc
