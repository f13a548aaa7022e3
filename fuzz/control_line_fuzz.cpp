// The service's control-line parser: bytes from a control client gathered
// into lines (in any pieces), each line read as a JSON object, the object's
// collection request checked. Whatever the bytes: lines come out exactly
// as the stream holds them; a line that never ends is refused once it
// passes its limit; parsing never throws and gives an object or nothing;
// the JSON text of any object is produced without throwing and reads back
// as the same object; a request is either refused with
// std::invalid_argument (the one exception the service expects of it) or
// is valid, holds the very numbers the request wrote, and survives its own
// round trip.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "wire/control.h"
#include "wire/request.h"

namespace {

bool same_request(const ts::svc::CollectRequest &a, const ts::svc::CollectRequest &b)
{
    if (a.events.size() != b.events.size())
        return false;
    for (std::size_t i = 0; i < a.events.size(); ++i)
        if (a.events[i].code != b.events[i].code || a.events[i].body != b.events[i].body)
            return false;
    return a.modules == b.modules && a.timeout_s == b.timeout_s && a.out_dir == b.out_dir &&
           a.redact == b.redact && a.max_module_bytes == b.max_module_bytes;
}

void check_request(const nlohmann::json &object)
{
    auto it = object.find("request");
    if (it == object.end())
        return;
    std::optional<ts::svc::CollectRequest> request;
    try {
        request = ts::svc::CollectRequest::from_json(*it);
    } catch (const std::invalid_argument &) {
        return;
    }
    request->validate();
    // What runs is what was asked: every number as the request wrote it.
    const nlohmann::json &asked = *it;
    TS_FUZZ_CHECK(asked.at("timeout") == request->timeout_s);
    std::size_t i = 0;
    for (const auto &e : asked.at("events"))
        TS_FUZZ_CHECK(e.at("code") == request->events[i++].code);
    ts::svc::CollectRequest again = ts::svc::CollectRequest::from_json(request->to_json());
    TS_FUZZ_CHECK(same_request(*request, again));
}

void check_line(const std::string &line)
{
    std::optional<nlohmann::json> object = ts::svc::parse_object(line);
    if (!object)
        return;
    TS_FUZZ_CHECK(object->is_object());
    std::optional<nlohmann::json> back = ts::svc::parse_object(ts::svc::json_text(*object));
    TS_FUZZ_CHECK(back && *back == *object);
    check_request(*object);
}

// The stream cut at its line feeds; the last piece has none.
std::vector<std::string> lines_of(std::string_view s, std::string &rest)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', at)) {
        lines.emplace_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    rest = std::string(s.substr(at));
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::size_t piece = 1 + std::size_t{in.byte()};
    // Now and then the stream's unended tail is repeated past the limit.
    const bool flood = in.byte() == 0xff;
    const std::string stream(in.rest());

    ts::svc::LineBuffer buffer;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        buffer.feed(std::string_view(stream).substr(at, piece));
        while (auto line = buffer.next())
            got.push_back(*line);
    }
    std::string rest;
    TS_FUZZ_CHECK(got == lines_of(stream, rest));
    TS_FUZZ_CHECK(!buffer.overflowed());
    if (flood) {
        const std::string tail = rest.empty() ? std::string("x") : rest;
        std::string chunk;
        while (chunk.size() < (1u << 16))
            chunk += tail;
        std::size_t pending = rest.size();
        while (pending + chunk.size() <= ts::svc::LineBuffer::kMaxLine) {
            buffer.feed(chunk);
            pending += chunk.size();
        }
        TS_FUZZ_CHECK(!buffer.overflowed());
        while (pending <= ts::svc::LineBuffer::kMaxLine) {
            buffer.feed(tail);
            pending += tail.size();
        }
        TS_FUZZ_CHECK(buffer.overflowed() && !buffer.next());
    }
    for (const std::string &line : got)
        check_line(line);
    return 0;
}
