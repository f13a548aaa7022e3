// What the service turns away (connections of users it does not trust,
// peers past their caps, connections it has no descriptor for), counted and
// logged at most once a second: a peer that floods the service with
// connections must not flood its log as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace ts::svc {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{1};

    // Counts one refusal; what says what was refused and why. Keep it free
    // of what changes with every refusal (a pid), so that the counts add up.
    void note(const std::string &what) { ++counts_[what]; }
    // The line to log now: what was counted since the last line, once at
    // least kInterval has passed since it. Empty when nothing is due.
    std::optional<std::string> due(Clock::time_point now);
    // When the next line falls due, if anything is counted.
    std::optional<Clock::time_point> deadline() const;

private:
    std::map<std::string, std::size_t> counts_;
    std::optional<Clock::time_point> last_;
};

}  // namespace ts::svc
