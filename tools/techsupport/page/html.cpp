/*
 * Makes text from elsewhere fit for two places in a page: as escaped text and as a relative URL.
 * append_html works byte by byte onto the caller's string, and html wraps it for callers that want
 * a new one. relative_link and opens_as_text judge the same path separately, so a caller that
 * wants both properties must ask both.
 */
#include "page/html.h"

#include <cstdio>

namespace ts::svc {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

}  // namespace

void append_html(std::string &out, std::string_view text)
{
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Bytes from 0x80 up are not control characters here, so UTF-8 sequences pass through
            // unchanged; a newline becomes \x0a.
            if (control(c)) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
}

std::string html(std::string_view text)
{
    std::string out;
    append_html(out, text);
    return out;
}

// Walks the path part by part and gives up at the first bad one: "a/b c" gives "a/b%20c", while
// "/a", "a//b" and "a/" each have an empty part and give nullopt.
std::optional<std::string> relative_link(std::string_view path)
{
    if (path.empty() || path.find(kReplacement) != std::string_view::npos)
        return std::nullopt;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        // For the last part slash is npos; the huge count is cut by substr to what remains.
        std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        for (char ch : part) {
            auto c = static_cast<unsigned char>(ch);
            if (control(c))
                return std::nullopt;
            if (unreserved(c)) {
                out += ch;
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        if (slash == std::string_view::npos)
            return out;
        out += '/';
        start = slash + 1;
    }
}

bool opens_as_text(std::string_view path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole path.
    std::string_view name = path.substr(path.rfind('/') + 1);
    for (std::string_view suffix : {".txt", ".log"})
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            return true;
    return false;
}

}  // namespace ts::svc
