// The text every benchmark module prints: 100-character lines, the same
// for the module library's side and for the raw baseline.
#pragma once

#include <cstddef>

namespace svc_bench {

constexpr std::size_t kLineLength = 100;
// One line, formatted with printf-style arguments by both sides.
#define SVC_BENCH_LINE_FORMAT "line %08d of module %-12s payload %s\n"
// Pads the format to kLineLength characters.
constexpr const char *kPadding = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";

}  // namespace svc_bench
