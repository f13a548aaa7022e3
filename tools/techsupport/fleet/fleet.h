// `techsupport fleet DIR`: the bundles a fleet's collection fetched into
// DIR, on one page (DIR/index.html) and in one table (or, with --json, one
// document) on standard output.
#pragma once

#include "fleet/fleet_view.h"

namespace ts::svc {

// Returns 0 when every device is ok, 2 when one is not. Throws
// std::runtime_error when DIR cannot be read or the page not written.
int run_fleet(const FleetOptions &options);

}  // namespace ts::svc
