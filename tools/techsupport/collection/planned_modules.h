// The modules of a collection as it begins, before anything is sent: each
// chosen module's directory in the bundle, its time-out, and the events of
// the request that its mask takes. A collection runs them; a dry run shows
// them.
#pragma once

#include <vector>

#include "bundle/module_collection.h"
#include "wire/request.h"

namespace ts::svc {

struct ModuleRecord;

std::vector<ModuleCollection> planned_modules(const CollectRequest &request,
                                              const std::vector<const ModuleRecord *> &chosen);

}  // namespace ts::svc
