// The connected modules a collection takes: those whose names match one of
// the request's names or patterns (every module when it gives none) and
// none of those it excludes, which win.
#pragma once

#include <vector>

#include "wire/request.h"

namespace ts::svc {

class Registry;
struct ModuleRecord;

// In the order of the registry. Throws std::invalid_argument when a name or
// pattern of the request (to take, to exclude, or for a time-out) matches
// no connected module: the message lists the connected ones, so that a
// mistyped name is seen rather than quietly taking nothing.
std::vector<const ModuleRecord *> select_modules(Registry &registry, const CollectRequest &request);

}  // namespace ts::svc
