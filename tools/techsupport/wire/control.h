// The control socket between `techsupport serve` and the other subcommands:
// one JSON object per line each way. A client sends one request
// ({"op":"modules"} or {"op":"collect","request":{...}}); during a
// collection it may send {"op":"cancel"}. The service answers
// {"type":"modules",...}, or for a collection {"type":"started",...}, then
// {"type":"progress",...} lines and one {"type":"done",...}; or
// {"type":"refused"|"error","message":...}. wire/control_words.h spells
// the keys, the operations and the types of reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ts::svc {

// JSON text that never throws on bytes that are not UTF-8 (they become
// U+FFFD): names and paths come from other processes.
std::string json_text(const nlohmann::json &j, int indent = -1);

// The one form of an absent value in what the service writes (the modules'
// listing, the manifest): null, never an empty text.
inline nlohmann::json or_null(const std::string &text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Gathers bytes into lines.
class LineBuffer {
public:
    // Longest line accepted; a longer one makes the stream invalid.
    static constexpr std::size_t kMaxLine = 1 << 20;
    void feed(std::string_view bytes) { data_.append(bytes); }
    // The next complete line without its "\n".
    std::optional<std::string> next();
    bool overflowed() const
    {
        return data_.size() > kMaxLine && data_.find('\n') == std::string::npos;
    }

private:
    std::string data_;
};

// Parses one line as a JSON object; nullopt when it is not one.
std::optional<nlohmann::json> parse_object(const std::string &line);

}  // namespace ts::svc
