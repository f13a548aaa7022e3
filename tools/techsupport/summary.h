// The table that `collect` and the demo print when a collection ends: per
// module and event its status, bytes of output and of dump files, number of
// dump files and duration; a totals line; then a warning line for each file
// a module asked for that did not come into the bundle.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tsvc {

// rows, totals and warnings as the service sends them in its "done" reply
// (Collection::finish). Empty when there are no rows and no warnings.
std::string summary_text(const nlohmann::json &rows, const nlohmann::json &totals,
                         const nlohmann::json &warnings);

}  // namespace tsvc
