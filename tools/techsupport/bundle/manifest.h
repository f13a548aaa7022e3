// manifest.json: where and with what the bundle was made, what the
// collection asked, per module and event what came back as the service
// received it, and a size and SHA-256 for every file of the bundle. A value
// that is not known or does not apply is null, never left out and never an
// empty text, so that a reader tells "none" from "forgotten" (the modules'
// listing follows the same rule). docs/manifest.schema.json describes it.
#pragma once

#include <nlohmann/json.hpp>

namespace ts::svc {

struct FinishedCollection;
class BundleChecksums;

// The manifest of a finished collection whose bundle holds the files of
// sums.
nlohmann::json manifest_json(const FinishedCollection &collection, const BundleChecksums &sums);

}  // namespace ts::svc
