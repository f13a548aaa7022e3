/*
 * Converts a collection request to and from JSON and decides whether its values are acceptable.
 * Reading starts from a default-built request, fills it key by key and ends in validate(), so
 * from_json() returns only a request that passed those checks. Writing does no checking, so an
 * invalid request is caught when it is read back or when validate() is called on it. Bad values
 * and malformed JSON both reach the caller as std::invalid_argument.
 */
#include "wire/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <stdexcept>

#include "kit/name_pattern.h"

namespace ts::svc {
namespace {

// Runs check on each comma-separated item and stops at the first refusal. Spaces are not trimmed,
// so they reach check as part of the item.
template <typename Check>
bool valid_list(std::string_view text, Check check)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        if (!check(text.substr(start, comma - start)))
            return false;
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

// The code picks the rule for the body. A code without a case here is refused, so a new event
// needs one before validate() lets it through.
bool valid_body(std::int32_t code, std::string_view body)
{
    switch (code) {
    case kBasic:
    case kDetail:
        return body.empty();
    case kMatchMac:
        return valid_mac(body);
    case kMatchIp:
        return valid_ipv4(body);
    case kMatchIpv6:
        return valid_ipv6(body);
    case kMatchMultiIp:
        return valid_list(body, valid_ipv4);
    case kMatchMultiIpv6:
        return valid_list(body, valid_ipv6);
    default:
        return false;
    }
}

// A request's number as the whole number it wrote, refused when it is not
// one or does not fit (a fraction, or a value that a narrowing read would
// wrap or make undefined).
template <typename Int>
Int whole_number(const nlohmann::json &j, const char *name)
{
    const nlohmann::json &v = j.at(name);
    // Unsigned values are compared as unsigned, since one above the int64 maximum would not
    // survive a signed read. For a 32-bit Int, 4294967297 is refused here; narrowing it would give
    // 1.
    bool fits =
        v.is_number_unsigned()
            ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
            : v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<Int>::min() &&
                  v.get<std::int64_t>() <= std::numeric_limits<Int>::max();
    if (!fits)
        throw std::invalid_argument(std::string(name) +
                                    " must be a whole number that fits: " + v.dump());
    return static_cast<Int>(v.get<std::int64_t>());
}

}  // namespace

bool valid_mac(std::string_view text)
{
    // Six pairs of digits and five separators make 17 characters. The check also keeps the read of
    // text[2] in range.
    if (text.size() != 17)
        return false;
    char sep = text[2];
    if (sep != ':' && sep != '-')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must repeat the first separator, so mixing ':' and '-' fails.
        // The cast is needed because isxdigit is undefined for negative char values.
        bool ok =
            i % 3 == 2 ? text[i] == sep : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok)
            return false;
    }
    return true;
}

bool valid_ipv4(std::string_view text)
{
    in_addr addr{};
    // INET_ADDRSTRLEN counts the terminating null, hence the strict comparison. The text is copied
    // because inet_pton needs a null-terminated string and a string_view does not promise one.
    return text.size() < INET_ADDRSTRLEN &&
           ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool valid_ipv6(std::string_view text)
{
    in6_addr addr{};
    return text.size() < INET6_ADDRSTRLEN &&
           ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

int CollectRequest::timeout_for(std::string_view name) const
{
    int seconds = timeout_s;
    // The loop runs on after a match so that later entries override earlier ones: matches of 30
    // and then 60 seconds give 60, and no match leaves timeout_s.
    for (const ModuleTimeout &t : module_timeouts)
        if (name_matches(t.pattern, name))
            seconds = t.seconds;
    return seconds;
}

void CollectRequest::validate() const
{
    if (events.empty())
        throw std::invalid_argument("no event to collect");
    std::set<std::int32_t> codes;
    for (const EventRequest &e : events) {
        if (e.code < kBasic || e.code > kMatchMultiIpv6)
            throw std::invalid_argument("not a collection event: " + std::to_string(e.code));
        // insert() reports false in second when the code is already in the set.
        if (!codes.insert(e.code).second)
            throw std::invalid_argument("event " + event_name(e.code) + " asked twice");
        if (!valid_body(e.code, e.body))
            throw std::invalid_argument("not a valid argument for " + event_name(e.code) + ": '" +
                                        e.body + "'");
    }
    if (timeout_s < 1 || timeout_s > kMaxTimeout)
        throw std::invalid_argument("timeout must be 1 to 86400 seconds");
    for (const ModuleTimeout &t : module_timeouts)
        if (t.pattern.empty() || t.seconds < 1 || t.seconds > kMaxTimeout)
            throw std::invalid_argument("a module's timeout needs a name and 1 to 86400 seconds");
    if (global_timeout_s < 0 || global_timeout_s > kMaxGlobalTimeout)
        throw std::invalid_argument("the collection's deadline must be 1 to 604800 seconds");
    auto empty = [](const std::string &name) { return name.empty(); };
    if (std::any_of(modules.begin(), modules.end(), empty) ||
        std::any_of(excluded.begin(), excluded.end(), empty))
        throw std::invalid_argument("an empty module name");
    // The empty test must come first, as front() is undefined on an empty string.
    if (out_dir.empty() || out_dir.front() != '/')
        throw std::invalid_argument("output directory must be an absolute path");
    if (max_module_bytes < 1 || max_module_bytes > kMaxMaxModuleBytes)
        throw std::invalid_argument("the limit per module must be 1 to " +
                                    std::to_string(kMaxMaxModuleBytes) + " bytes");
}

nlohmann::json CollectRequest::to_json() const
{
    nlohmann::json j;
    // Starting from an explicit array writes an empty list as [] rather than null.
    j["events"] = nlohmann::json::array();
    for (const EventRequest &e : events)
        j["events"].push_back({{"code", e.code}, {"body", e.body}});
    j["modules"] = modules;
    j["exclude"] = excluded;
    j["timeout"] = timeout_s;
    j["module_timeouts"] = nlohmann::json::array();
    for (const ModuleTimeout &t : module_timeouts)
        j["module_timeouts"].push_back({{"pattern", t.pattern}, {"seconds", t.seconds}});
    j["global_timeout"] = global_timeout_s;
    j["skip_after_timeout"] = skip_after_timeout;
    j["out"] = out_dir;
    j["redact"] = redact;
    j["max_module_bytes"] = max_module_bytes;
    j["command_line"] = command_line;
    return j;
}

CollectRequest CollectRequest::from_json(const nlohmann::json &j)
{
    CollectRequest r;
    try {
        for (const auto &e : j.at("events"))
            r.events.push_back(
                {whole_number<std::int32_t>(e, "code"), e.at("body").get<std::string>()});
        r.modules = j.at("modules").get<std::vector<std::string>>();
        r.timeout_s = whole_number<int>(j, "timeout");
        // The keys below came later: a request without them takes their
        // defaults.
        if (j.contains("exclude"))
            r.excluded = j.at("exclude").get<std::vector<std::string>>();
        if (j.contains("module_timeouts"))
            for (const auto &t : j.at("module_timeouts"))
                r.module_timeouts.push_back(
                    {t.at("pattern").get<std::string>(), whole_number<int>(t, "seconds")});
        if (j.contains("global_timeout"))
            r.global_timeout_s = whole_number<int>(j, "global_timeout");
        if (j.contains("skip_after_timeout"))
            r.skip_after_timeout = j.at("skip_after_timeout").get<bool>();
        r.out_dir = j.at("out").get<std::string>();
        r.redact = j.at("redact").get<bool>();
        // A request from before the limit existed takes the default.
        if (j.contains("max_module_bytes")) {
            auto limit = whole_number<std::int64_t>(j, "max_module_bytes");
            // A negative limit becomes 0, which validate() refuses, instead of wrapping to a huge
            // unsigned number.
            r.max_module_bytes = limit < 1 ? 0 : static_cast<std::uint64_t>(limit);
        }
        if (j.contains("command_line"))
            r.command_line = j.at("command_line").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception &e) {
        // Missing keys and wrong types end up here. The std::invalid_argument from whole_number()
        // is not a JSON exception, so it passes through with its own message.
        throw std::invalid_argument(std::string("malformed request: ") + e.what());
    }
    r.validate();
    return r;
}

}  // namespace ts::svc
