// What `techsupport collect --json` prints in place of the table: the whole
// outcome of one collection as one JSON document, for scripts (the fleet's
// playbook among them). docs/collect.schema.json describes it.
#pragma once

#include <nlohmann/json.hpp>

#include "client/control_client.h"

namespace ts::svc {

// The report's format; raised when a member changes its meaning or goes.
inline constexpr int kCollectReportFormat = 1;

// The outcome as the document: its exit status and that status's name,
// the message, the bundle's directory and archive (null when there is
// none), the rows of the table, the totals and every warning.
nlohmann::json collect_report(const CollectOutcome &outcome);

}  // namespace ts::svc
