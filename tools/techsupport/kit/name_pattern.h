// Module names chosen by shell-style patterns ("net/*", "rt/hang?"): the
// pattern is matched against the name as text, never against a path, so
// "*" matches "/" too and no pattern reaches anything outside the names.
#pragma once

#include <string_view>

namespace ts::svc {

// Whether name is pattern, or matches it.
bool name_matches(std::string_view pattern, std::string_view name);

}  // namespace ts::svc
