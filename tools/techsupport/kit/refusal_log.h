// What the service turns away (connections of users it does not trust,
// peers past their caps, connections it has no descriptor for), counted and
// logged at most once a second: a peer that floods the service with
// connections must not flood its log as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace ts::svc {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{1};
    // How many different refusals the service remembers for whoever asks
    // (techsupport status): the latest ones.
    static constexpr std::size_t kRemembered = 16;

    // A refusal as remembered since the service started.
    struct Seen {
        std::string what;
        std::size_t count = 0;  // since the service started
        Clock::time_point last;
    };

    // Counts one refusal; what says what was refused and why. Keep it free
    // of what changes with every refusal (a pid), so that the counts add up.
    void note(const std::string &what, Clock::time_point now = Clock::now());
    // The line to log now: what was counted since the last line, once at
    // least kInterval has passed since it. Empty when nothing is due.
    std::optional<std::string> due(Clock::time_point now);
    // When the next line falls due, if anything is counted.
    std::optional<Clock::time_point> deadline() const;
    // The latest different refusals, oldest first, at most kRemembered.
    const std::deque<Seen> &recent() const { return recent_; }

private:
    std::map<std::string, std::size_t> counts_;
    std::deque<Seen> recent_;
    std::optional<Clock::time_point> last_;
};

}  // namespace ts::svc
