// What `techsupport modules` shows: every module the registry knows, as the
// control socket sends it.
#pragma once

#include <nlohmann/json.hpp>

namespace ts::svc {

class Registry;

nlohmann::json modules_json(const Registry &registry);

}  // namespace ts::svc
