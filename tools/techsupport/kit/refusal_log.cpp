#include "kit/refusal_log.h"

namespace ts::svc {

std::optional<std::string> RefusalLog::due(Clock::time_point now)
{
    if (counts_.empty() || (last_ && now - *last_ < kInterval))
        return std::nullopt;
    std::string line = "refused ";
    for (const auto &[what, count] : counts_) {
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
    return last_ ? *last_ + kInterval : Clock::time_point{};
}

}  // namespace ts::svc
