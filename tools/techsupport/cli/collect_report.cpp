#include "cli/collect_report.h"

#include "wire/control.h"
#include "wire/outcome.h"

namespace ts::svc {

nlohmann::json collect_report(const CollectOutcome &outcome)
{
    // The file warnings first, as the table prints them; then what the
    // client itself noticed (an earlier collection left partial).
    nlohmann::json warnings = nlohmann::json::array();
    for (const auto &w : outcome.file_warnings)
        if (w.is_string())
            warnings.push_back(w);
    for (const std::string &w : outcome.warnings)
        warnings.push_back(w);
    return {
        {"format", kCollectReportFormat},
        {"exit", outcome.exit},
        {"outcome", exit_name(outcome.exit)},
        {"message", or_null(outcome.message)},
        {"directory", or_null(outcome.bundle)},
        {"archive", or_null(outcome.archive)},
        {"summary", outcome.summary.is_array() ? outcome.summary : nlohmann::json::array()},
        {"totals", outcome.totals.is_object() ? outcome.totals : nlohmann::json::object()},
        {"warnings", warnings},
    };
}

}  // namespace ts::svc
