// The fleet's page, DIR/index.html, and its table on a terminal. The page
// follows the bundle page's rules: one file with its style and script
// inline, a Content-Security-Policy that lets nothing else run or load,
// every text from a device escaped, links only to DIR's own files.
#pragma once

#include <string>

#include "fleet/fleet_view.h"

namespace ts::svc {

std::string fleet_page(const FleetView &view);

// DEVICE OUTCOME DURATION CASE NOT-COMPLETED REASON, one line per device,
// then the counts; every text made printable.
std::string fleet_text(const FleetView &view);

}  // namespace ts::svc
