// The text every benchmark module prints: 100-character lines, the same
// for the module library's side and for the raw baseline.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ts::bench::service {

constexpr std::size_t kLineLength = 100;
// One line, formatted with printf-style arguments by both sides.
#define SVC_BENCH_LINE_FORMAT "line %08d of module %-12s payload %s\n"
// Pads the format to kLineLength characters.
constexpr const char *kPadding = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";

// All that a module named name prints in one event of `lines` lines.
inline std::string printed_text(const char *name, long lines)
{
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * kLineLength);
    // The module library keeps 511 characters of each call, as this does.
    char line[512];
    for (long i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, SVC_BENCH_LINE_FORMAT, static_cast<int>(i), name,
                      kPadding);
        text += line;
    }
    return text;
}

}  // namespace ts::bench::service
