/*
 * Moves JSON both ways over a line-based stream: bytes fed to LineBuffer leave through next() one
 * line at a time, and parse_object turns a line into an object.
 */
#include "wire/control.h"

namespace ts::svc {

std::string json_text(const nlohmann::json &j, int indent)
{
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> LineBuffer::next()
{
    std::size_t nl = data_.find('\n');
    if (nl == std::string::npos)
        return std::nullopt;
    std::string line = data_.substr(0, nl);
    data_.erase(0, nl + 1);
    return line;
}

std::optional<nlohmann::json> parse_object(const std::string &line)
{
    // With exceptions off, malformed text yields a discarded value.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

}  // namespace ts::svc
