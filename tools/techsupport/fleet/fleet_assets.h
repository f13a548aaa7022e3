// The fleet page's style sheet and script, named by the page's policy.
#pragma once

#include <string_view>

namespace ts::svc {

extern const std::string_view kFleetStyle;
extern const std::string_view kFleetScript;

}  // namespace ts::svc
