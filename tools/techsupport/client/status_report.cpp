/*
 * Holds the findings of a status run in the order they were added and renders them as text for
 * people or JSON for programs. Both forms take their level words from level_name(), and the JSON
 * "ok" is the opposite of needs_action(), so a single problem makes it false while notes do not.
 */
#include "client/status_report.h"

#include <algorithm>
#include <cstdio>

#include "wire/control.h"

namespace ts::svc {

const char *level_name(FindingLevel level)
{
    switch (level) {
    case FindingLevel::kOk:
        return "ok";
    case FindingLevel::kNote:
        return "note";
    case FindingLevel::kProblem:
        // Leaves the switch for the return below, which also covers a value outside the
        // enumeration.
        break;
    }
    return "problem";
}

void StatusReport::add(std::string check, FindingLevel level, std::string text, std::string action)
{
    findings.push_back({std::move(check), level, std::move(text), std::move(action)});
}

bool StatusReport::needs_action() const
{
    // An empty report needs no action.
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding &f) { return f.level == FindingLevel::kProblem; });
}

std::string StatusReport::text() const
{
    std::string out =
        "temporary root " + root + (from_tmpdir ? " (from TMPDIR)\n" : " (TMPDIR is not set)\n");
    for (const Finding &f : findings) {
        char level[16];
        // Pads the level to eight columns plus a space, so the texts line up: "ok" and "problem"
        // both take nine characters.
        std::snprintf(level, sizeof level, "%-8s ", level_name(f.level));
        out += level + f.text + (f.action.empty() ? "" : ": " + f.action) + "\n";
    }
    return out;
}

nlohmann::json StatusReport::to_json() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const Finding &f : findings)
        list.push_back({{"check", f.check},
                        {"level", level_name(f.level)},
                        {"text", f.text},
                        {"action", or_null(f.action)}});
    return {{"temporary_root", root}, {"from_tmpdir", from_tmpdir}, {"ok", !needs_action()},
            {"findings", list},       {"service", service},         {"modules", modules}};
}

}  // namespace ts::svc
