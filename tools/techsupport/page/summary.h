// The table that `collect` and the demo print when a collection ends: per
// module and event its status, bytes of output and of dump files, number of
// dump files and duration; a totals line; then a warning line for each file
// a module asked for that did not come into the bundle.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ts::svc {

// rows, totals and warnings as the service sends them in its "done" reply
// (Collection::finish). Empty when there are no rows and no warnings.
std::string summary_text(const nlohmann::json &rows, const nlohmann::json &totals,
                         const nlohmann::json &warnings);

// The warning for a file a module asked for that did not come:
// "pkg/mod: registered file /var/log/x.log missing (reason)"; reason may be
// empty. Texts as they are to be shown (printable()).
std::string file_warning(const std::string &module, const std::string &kind,
                         const std::string &source, const std::string &status,
                         const std::string &reason);

}  // namespace ts::svc
