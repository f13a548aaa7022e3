// What `techsupport modules` shows: every module the registry knows, as the
// control socket sends it.
#pragma once

#include <nlohmann/json.hpp>

namespace tsvc {

class Registry;

nlohmann::json modules_json(const Registry &registry);

}  // namespace tsvc
