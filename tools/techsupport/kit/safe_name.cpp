/*
 * Makes names received from other processes usable as path components, relative paths or log text.
 * Names are either escaped byte by byte or split at '/' and checked part by part; a name that
 * fails the check is refused with nullopt, not repaired.
 */
#include "kit/safe_name.h"

#include <cstdio>

namespace ts::svc {
namespace {

bool plain_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.+@,=").find(static_cast<char>(c)) != std::string_view::npos;
}

// form must take one byte and yield at most 7 characters, or snprintf cuts it; the two forms used
// here yield 3 and 4.
void append_escape(std::string &out, unsigned char c, const char *form)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, form, c);
    out += hex;
}

std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        // Without a further slash the count is far too large and substr cuts it to the rest. Empty
        // parts are kept: "a/" gives "a" and "".
        parts.emplace_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

}  // namespace

std::string module_dir_name(std::string_view name)
{
    if (name.empty())
        return "%00";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '/')
            out += '#';
        else if (plain_byte(c) && !(i == 0 && c == '.'))
            out += static_cast<char>(c);
        else
            append_escape(out, c, "%%%02X");
    }
    return out;
}

std::optional<std::vector<std::string>> plain_parts(std::string_view name)
{
    std::vector<std::string> parts = split(name);
    for (const std::string &part : parts) {
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        // Control bytes and DEL are refused; bytes from 0x80 up pass, so UTF-8 names are accepted.
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f)
                return std::nullopt;
    }
    return parts;
}

std::optional<std::string> bundle_relative(std::string_view absolute)
{
    if (absolute.empty() || absolute.front() != '/')
        return std::nullopt;
    std::string out;
    // "/var//log/./x" comes out as "var/log/x", while "/" leaves no part and gives nullopt.
    for (const std::string &part : split(absolute.substr(1))) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (!out.empty())
            out += '/';
        out += part;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string printable(std::string_view text)
{
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so that a literal "\x0a" in the text cannot be taken for
        // an escaped newline.
        if (c < 0x20 || c >= 0x7f || c == '\\')
            append_escape(out, c, "\\x%02x");
        else
            out += ch;
    }
    return out;
}

}  // namespace ts::svc
