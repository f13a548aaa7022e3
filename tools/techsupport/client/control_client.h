// The CLI's side of the control socket.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/paths.h"
#include "wire/request.h"

namespace ts::svc {

class Progress;

// The modules the service knows, as it lists them. Throws
// std::runtime_error when the service cannot be reached.
nlohmann::json fetch_modules(const RuntimePaths &paths);
// Cancels the running collection, whoever asked for it (the service lets
// root and its own uid only); returns the bundle it was writing. Throws
// std::runtime_error with the service's reason when it does not.
std::string cancel_collection(const RuntimePaths &paths);

// The service's own state: its pid and uid, the uids it serves, the bundle
// of the running collection (or null) and its latest refusals ("what",
// "count", "seconds_ago"). Throws std::runtime_error as fetch_modules does.
nlohmann::json fetch_service_status(const RuntimePaths &paths);

// What a collection of request would do, sending no event (plan_json() of
// collection/collection_plan.h). Throws std::runtime_error when the service
// cannot be reached or refuses the request.
nlohmann::json fetch_plan(const RuntimePaths &paths, const CollectRequest &request);

struct CollectOutcome {
    int exit = kExitError;
    std::string bundle, archive;        // empty when no bundle was made
    std::string message;                // for the user, or empty
    std::vector<std::string> warnings;  // things the user should know
    // As the service sent them (summary.h).
    nlohmann::json summary = nlohmann::json::array();
    nlohmann::json totals = nlohmann::json::object();
    nlohmann::json file_warnings = nlohmann::json::array();
};

// Runs one collection through the service. progress may be null. When
// *cancel becomes non-zero (a signal handler sets it) the service is asked
// to stop early and still write the partial bundle; a second signal
// (*cancel reaching 2) gives up waiting.
CollectOutcome run_collection(const RuntimePaths &paths, const CollectRequest &request,
                              Progress *progress, volatile std::sig_atomic_t *cancel);

}  // namespace ts::svc
