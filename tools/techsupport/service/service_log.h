// What the service says on stderr: a line per notable happening when it
// runs verbose, and what it turned away, counted and logged at most once a
// second (kit/refusal_log.h).
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "kit/refusal_log.h"

namespace ts::svc {

class ServiceLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit ServiceLog(bool verbose) : verbose_(verbose) {}

    // One line, "techsupport serve: " and the text, when verbose.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Counts one refusal (RefusalLog::note) and logs what is due.
    void refused(const std::string &what);
    // Logs the refusals counted, once they are due.
    void refusals_due(Clock::time_point now);
    // When the next line of refusals falls due, if any is counted.
    std::optional<Clock::time_point> deadline() const { return refusals_.deadline(); }
    // The latest different refusals, oldest first (RefusalLog::recent).
    const std::deque<RefusalLog::Seen> &recent_refusals() const { return refusals_.recent(); }

private:
    bool verbose_;
    RefusalLog refusals_;
};

}  // namespace ts::svc
