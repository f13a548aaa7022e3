/*
 * Finds addresses in text and swaps each for a numbered placeholder. scan walks the text and tries
 * mac_at, ipv6_at and ipv4_at at each position where an address could begin; a match brings its
 * length and a canonical spelling, which placeholder uses as the key for the name. redact runs
 * scan once over a whole string, while redact_file feeds it chunks and carries the unscanned tail
 * into the next round. The tables and the counter belong to the Redactor, so numbering goes on
 * from one call to the next.
 */
#include "bundle/redaction.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::svc {
namespace {

// The longest text an address can take here; a run of address characters
// longer than this is something else (a hex dump, a hash).
constexpr std::size_t kMaxAddress = 50;
// Bytes kept back at the end of a chunk so that an address cut by the chunk
// boundary is seen whole, with its following character.
constexpr std::size_t kLookahead = 64;
constexpr std::size_t kChunk = 256 * 1024;

bool is_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_word(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

struct Match {
    std::size_t length;
    std::string canonical;
};

// Two hex digits at p, as a lower-case pair.
std::optional<std::string> hex_pair(std::string_view s, std::size_t p)
{
    if (p + 2 > s.size() || !is_hex(s[p]) || !is_hex(s[p + 1]))
        return std::nullopt;
    return std::string{static_cast<char>(std::tolower(static_cast<unsigned char>(s[p]))),
                       static_cast<char>(std::tolower(static_cast<unsigned char>(s[p + 1])))};
}

// aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff (one separator throughout) or
// aabb.ccdd.eeff.
std::optional<Match> mac_at(std::string_view s, std::size_t i)
{
    // A word character or separator just before means that i lies inside a longer run, not at the
    // start of an address.
    if (i > 0 && (is_word(s[i - 1]) || s[i - 1] == ':' || s[i - 1] == '-' || s[i - 1] == '.'))
        return std::nullopt;
    std::string octets[6];
    std::size_t end = 0;
    // The third character picks the form: it is ':' in "aa:bb:..." but 'b' in "aabb.ccdd.eeff",
    // which goes to the dotted branch.
    char sep = i + 2 < s.size() ? s[i + 2] : '\0';
    if (sep == ':' || sep == '-') {
        std::size_t p = i;
        for (int k = 0; k < 6; ++k, p += 3) {
            auto pair = hex_pair(s, p);
            if (!pair || (k < 5 && (p + 2 >= s.size() || s[p + 2] != sep)))
                return std::nullopt;
            octets[k] = *pair;
        }
        // Six pairs and five separators: 12 + 5 = 17 characters.
        end = i + 17;
    } else {
        std::size_t p = i;
        for (int k = 0; k < 6; k += 2, p += 5) {
            auto a = hex_pair(s, p), b = hex_pair(s, p + 2);
            if (!a || !b || (k < 4 && (p + 4 >= s.size() || s[p + 4] != '.')))
                return std::nullopt;
            octets[k] = *a;
            octets[k + 1] = *b;
        }
        // Three groups of four digits and two dots: 12 + 2 = 14 characters.
        end = i + 14;
    }
    // A separator may follow, as in "ff: up" or at the end of a sentence, but not one with a hex
    // digit behind it: that is a longer run, such as eight octets, and no MAC address.
    if (end < s.size() && (is_word(s[end]) || ((s[end] == ':' || s[end] == '-' || s[end] == '.') &&
                                               end + 1 < s.size() && is_hex(s[end + 1]))))
        return std::nullopt;
    std::string canonical = octets[0];
    for (int k = 1; k < 6; ++k)
        canonical += ":" + octets[k];
    return Match{end - i, canonical};
}

std::optional<Match> ipv4_at(std::string_view s, std::size_t i)
{
    if (i > 0 && (is_word(s[i - 1]) || s[i - 1] == '.'))
        return std::nullopt;
    std::size_t p = i;
    std::string canonical;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (p >= s.size() || s[p] != '.')
                return std::nullopt;
            ++p;
        }
        std::size_t start = p;
        int value = 0;
        while (p < s.size() && is_digit(s[p]) && p - start < 3)
            value = value * 10 + (s[p++] - '0');
        // Refuses an empty part, a value such as 256, and a fourth digit, at which the loop above
        // stopped.
        if (p == start || value > 255 || (p < s.size() && is_digit(s[p])))
            return std::nullopt;
        if (k > 0)
            canonical += '.';
        // Printing the number drops leading zeros, so "010" and "10" share one placeholder.
        canonical += std::to_string(value);
    }
    // Keeps "1.2.3.4.5" from matching by its first four parts, yet accepts the full stop in "from
    // 1.2.3.4."
    if (p < s.size() && (is_word(s[p]) || (s[p] == '.' && p + 1 < s.size() && is_digit(s[p + 1]))))
        return std::nullopt;
    return Match{p - i, canonical};
}

std::optional<Match> ipv6_at(std::string_view s, std::size_t i)
{
    if (i > 0 && (is_word(s[i - 1]) || s[i - 1] == ':' || s[i - 1] == '.'))
        return std::nullopt;
    std::size_t end = i;
    int colons = 0;
    bool digit = false;
    while (end < s.size() && end - i <= kMaxAddress &&
           (is_hex(s[end]) || s[end] == ':' || s[end] == '.')) {
        colons += s[end] == ':';
        digit = digit || is_hex(s[end]);
        ++end;
    }
    // The loop can take one character more than kMaxAddress, which is how an overlong run shows
    // here. A bare "::" has no digit and stays as it is.
    if (end - i > kMaxAddress || colons < 2 || !digit)
        return std::nullopt;
    if (end < s.size() && is_word(s[end]))
        return std::nullopt;
    // A sentence may end right after an address: "... via fe80::1."
    while (end > i &&
           (s[end - 1] == '.' || (s[end - 1] == ':' && !(end - i >= 2 && s[end - 2] == ':'))))
        --end;
    // The trimming above drops the last colon of "fe80::1:" but keeps that of "fe80::", which is
    // an address of its own.
    std::string candidate(s.substr(i, end - i));
    in6_addr addr{};
    // The real syntax check: a time such as 12:34:56 has two colons and digits and gets this far,
    // but does not parse.
    if (::inet_pton(AF_INET6, candidate.c_str(), &addr) != 1)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr)
        return std::nullopt;
    // inet_ntop writes one spelling for all forms, so "FE80:0:0:0:0:0:0:1" and "fe80::1" become
    // the same key.
    return Match{end - i, text};
}

}  // namespace

const std::string &Redactor::placeholder(Kind &kind, const std::string &canonical)
{
    auto it = kind.placeholders.find(canonical);
    if (it == kind.placeholders.end()) {
        // Entries are never removed, so the size plus one is an unused number: with two addresses
        // known, the next is 3.
        std::string name = std::string("[") + kind.label + "-" +
                           std::to_string(kind.placeholders.size() + 1) + "]";
        it = kind.placeholders.emplace(canonical, std::move(name)).first;
    }
    // Counts every replacement, including repeats of a known address.
    ++replacements_;
    return it->second;
}

// limit must not exceed buf.size(). The matchers may look beyond it, and an address that begins
// before it is taken whole: with limit 100, a 17-character MAC address at 95 makes the result 112.
std::size_t Redactor::scan(std::string_view buf, std::size_t limit, std::string &out)
{
    std::size_t i = 0, copied = 0;
    while (i < limit) {
        char c = buf[i];
        if (!is_hex(c) && c != ':') {
            ++i;
            continue;
        }
        std::optional<Match> m;
        Kind *kind = nullptr;
        if ((m = mac_at(buf, i)))
            kind = &mac_;
        else if ((m = ipv6_at(buf, i)))
            kind = &ipv6_;
        else if ((m = ipv4_at(buf, i)))
            kind = &ipv4_;
        if (kind == nullptr) {
            ++i;
            continue;
        }
        out.append(buf.substr(copied, i - copied));
        out += placeholder(*kind, m->canonical);
        i += m->length;
        copied = i;
    }
    out.append(buf.substr(copied, i - copied));
    return i;
}

std::string Redactor::redact(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    scan(text, text.size(), out);
    return out;
}

void Redactor::redact_file(int dir, const std::string &name, const std::string &what)
{
    auto fail = [&what](const char *verb) {
        throw std::system_error(errno, std::generic_category(), std::string(verb) + " " + what);
    };
    unique_fd in(retry_eintr([&] {
        return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!in)
        fail("open");
    // In the same directory, so that the rename at the end can replace the original in one step.
    std::string tmp = name + ".redacting";
    unique_fd out(retry_eintr([&] {
        // O_EXCL makes an existing file of this name an error instead of writing into it.
        return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    }));
    if (!out)
        fail("create");
    auto failed = [&](const char *verb) {
        // Removing the temporary file can change errno, which fail still has to report.
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        errno = err;
        fail(verb);
    };
    std::string pending, result;
    bool eof = false;
    while (!eof || !pending.empty()) {
        if (!eof) {
            std::size_t old = pending.size();
            pending.resize(old + kChunk);
            ssize_t n = retry_eintr([&] { return ::read(in.get(), pending.data() + old, kChunk); });
            if (n < 0)
                failed("read");
            pending.resize(old + static_cast<std::size_t>(n));
            eof = n == 0;
            // Without this, subtracting kLookahead from a shorter buffer would wrap around. A
            // 40-byte file waits here until the next read returns 0, and is then scanned to its
            // end.
            if (!eof && pending.size() <= kLookahead)
                continue;
        }
        // After a first full read of 262144 bytes, scanning stops at 262080 and the last 64 bytes
        // wait for the next chunk.
        std::size_t limit = eof ? pending.size() : pending.size() - kLookahead;
        result.clear();
        std::size_t used = scan(pending, limit, result);
        pending.erase(0, used);
        // write may take only part of the data, so the loop goes on from where it stopped.
        for (std::size_t done = 0; done < result.size();) {
            ssize_t n = retry_eintr(
                [&] { return ::write(out.get(), result.data() + done, result.size() - done); });
            if (n < 0)
                failed("write");
            done += static_cast<std::size_t>(n);
        }
        if (eof && used == 0)
            break;
    }
    // Until this succeeds, the original stays under its name with its old content.
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        failed("rename");
}

nlohmann::json Redactor::map() const
{
    nlohmann::json j = nlohmann::json::object();
    // Each kind gets its key, even with no address found: "mac", "ipv4" and "ipv6", the labels in
    // lower case.
    for (const Kind *kind : {&mac_, &ipv4_, &ipv6_}) {
        nlohmann::json entries = nlohmann::json::object();
        for (const auto &[original, name] : kind->placeholders)
            entries[original] = name;
        std::string key = kind->label;
        for (char &c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        j[key] = entries;
    }
    return j;
}

}  // namespace ts::svc
