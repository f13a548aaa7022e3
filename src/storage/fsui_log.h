// Diagnostics of the storage table on standard output.
#pragma once

#include "techsupport/api.h"

namespace ts::storage {

enum class fsui_level : unsigned { error = 1, info = 2 };

// Prints one message when libfsui_debug_level allows its level. fmt already
// holds the "[LIBFSUI(...)...] " head (see FSUI_LOG). Keeps errno.
void fsui_print(fsui_level level, const char *fmt, ...) TECHSUPPORT_PRINTF(2, 3);

}  // namespace ts::storage

// The head names the level, the operation that issues the message and the
// source line. FSUI_LOG_AS names the operation for a helper that reports on
// its caller's behalf. Macros, since only the call site knows its own name
// and line, and the head is joined to the format as a literal, which keeps
// the format checked.
#define FSUI_LOG_AS(op, level, fmt, ...)                                                        \
    ::ts::storage::fsui_print((level), "[LIBFSUI(%d) <%s>:<%d>] " fmt, static_cast<int>(level), \
                              (op), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define FSUI_LOG(level, fmt, ...) FSUI_LOG_AS(__func__, level, fmt __VA_OPT__(, ) __VA_ARGS__)
