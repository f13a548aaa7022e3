/*
 * Filters diagnostics by a process-wide level before formatting them to standard output; the level
 * starts at 0, which silences even errors until it is raised.
 */
#include "storage/fsui_log.h"

#include <techsupport/fsui.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {

uint32_t libfsui_debug_level = 0;

void libfsui_set_dbglevel(unsigned int level)
{
    libfsui_debug_level = level;
}

}  // extern "C"

namespace ts::storage {

void fsui_print(fsui_level level, const char *fmt, ...)
{
    const uint32_t allowed = libfsui_debug_level;
    // At level 1 an error is printed and an info message dropped; from 2 upwards both are printed.
    if (allowed == 0 || (level == fsui_level::info && allowed < 2))
        return;
    const int saved = errno;
    std::va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    errno = saved;
}

}  // namespace ts::storage
