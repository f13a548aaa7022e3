// Documents against a JSON Schema of docs/, by check_schema.py (Debian's
// python3-jsonschema).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.h"

namespace ts::test::service {

// What the checker says of each document: "valid", or "invalid: ..." with
// its first error. The schema may refer to those of others by their $id.
std::vector<std::string> schema_verdicts(const ts::test::TempDir &tmp, const std::string &schema,
                                         const std::vector<nlohmann::json> &documents,
                                         const std::vector<std::string> &others = {});

}  // namespace ts::test::service
