/*
 * Keeps two records of each refusal: a count for the next log line, emptied when due() hands that
 * line out, and a short history that outlives it. A caller notes refusals, sleeps until deadline()
 * and then calls due().
 */
#include "kit/refusal_log.h"

#include <algorithm>

namespace ts::svc {

void RefusalLog::note(const std::string &what, Clock::time_point now)
{
    ++counts_[what];
    auto it = std::find_if(recent_.begin(), recent_.end(),
                           [&what](const Seen &s) { return s.what == what; });
    // The entry is copied, erased and appended again, which keeps its count and leaves the deque
    // ordered by latest refusal.
    Seen seen = it != recent_.end() ? *it : Seen{what, 0, now};
    if (it != recent_.end())
        recent_.erase(it);
    ++seen.count;
    seen.last = now;
    recent_.push_back(std::move(seen));
    if (recent_.size() > kRemembered)
        recent_.pop_front();
}

std::optional<std::string> RefusalLog::due(Clock::time_point now)
{
    if (counts_.empty() || (last_ && now - *last_ < kInterval))
        return std::nullopt;
    std::string line = "refused ";
    for (const auto &[what, count] : counts_) {
        // "refused " is 8 characters long, so a longer line already holds an entry.
        if (line.size() > 8)
            line += "; ";
        line += what;
        if (count > 1)
            line += " (" + std::to_string(count) + " times)";
    }
    counts_.clear();
    last_ = now;
    return line;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::deadline() const
{
    if (counts_.empty())
        return std::nullopt;
    // Before the first line the clock's epoch stands for "due at once".
    return last_ ? *last_ + kInterval : Clock::time_point{};
}

}  // namespace ts::svc
