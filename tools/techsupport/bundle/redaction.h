// Replaces MAC, IPv4 and IPv6 addresses in collected text with placeholders
// ("[MAC-1]", "[IPV4-1]", "[IPV6-1]"). One Redactor serves a whole bundle:
// the same address gets the same placeholder in every file, whatever form it
// was written in (upper or lower case, "-" or ":" or dotted MAC, compressed
// or full IPv6), numbered in order of first appearance.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ts::svc {

class Redactor {
public:
    std::string redact(std::string_view text);
    // Rewrites the file name in the directory dir (through a new file
    // beside it and a rename, never following a link): dir must be one that
    // only the service can write. what names it in errors. Throws
    // std::system_error on failure.
    void redact_file(int dir, const std::string &name, const std::string &what);
    // original (canonical form) -> placeholder, per kind.
    nlohmann::json map() const;
    std::size_t replacements() const { return replacements_; }

private:
    struct Kind {
        const char *label;  // placeholder prefix
        std::map<std::string, std::string> placeholders;
    };
    // Scans buf from its start, stopping at the first position at or after
    // limit where no address begins; appends the result to out and returns
    // how much of buf it consumed.
    std::size_t scan(std::string_view buf, std::size_t limit, std::string &out);
    const std::string &placeholder(Kind &kind, const std::string &canonical);

    Kind mac_{"MAC", {}};
    Kind ipv4_{"IPV4", {}};
    Kind ipv6_{"IPV6", {}};
    std::size_t replacements_ = 0;
};

}  // namespace ts::svc
