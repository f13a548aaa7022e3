// Progress of a collection on standard error. On a terminal: a bar that
// redraws itself, with the events the service is still waiting for and how
// long each has waited ("waiting: rt/hangd basic 2.0s/3s"). Otherwise, for
// a log or another program: "PROGRESS n/total MODULE EVENT STATUS" as each
// event ends (the first line, before any has, is "PROGRESS 0/total"), and
// while events are pending, every 5 seconds a "WAITING MODULE EVENT
// ELAPSED/TIMEOUT" line for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ts::svc {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // An event sent to a module and not ended, as the service told it.
    struct Waiting {
        std::string module, event;
        std::int64_t elapsed_ms = 0;  // when told
        int timeout_s = 0;
    };

    // width: the terminal's columns, which the bar's line stays within.
    Progress(std::FILE *out, bool terminal, std::size_t width = 80)
        : out_(out), terminal_(terminal), width_(width)
    {
    }
    // what is the event that just ended, "MODULE EVENT STATUS", or empty.
    void update(std::size_t done, std::size_t total, const std::string &what,
                Clock::time_point now);
    // The events pending, as the service told them at now.
    void waiting(std::vector<Waiting> events, Clock::time_point now);
    // Time passes: the waits grow on the bar; off a terminal, the WAITING
    // lines once 5 seconds have passed since the last (or the start).
    void tick(Clock::time_point now);
    // Ends the bar's line; nothing for line output.
    void finish();

    static constexpr std::chrono::seconds kWaitingEvery{5};

private:
    void draw(Clock::time_point now);
    std::string wait_text(const Waiting &w, Clock::time_point now) const;

    std::FILE *out_;
    bool terminal_;
    std::size_t width_;
    bool drawn_ = false;
    std::size_t done_ = 0, total_ = 0;
    std::string last_;  // the event that ended last
    std::vector<Waiting> waiting_;
    Clock::time_point told_;          // when waiting_ was told
    Clock::time_point last_lines_{};  // the last WAITING lines, or the start
};

}  // namespace ts::svc
