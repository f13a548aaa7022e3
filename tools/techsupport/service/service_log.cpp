/*
 * Prints formatted lines when verbose; refusals are counted either way and come back through line
 * once due.
 */
#include "service/service_log.h"

#include <cstdarg>
#include <cstdio>

namespace ts::svc {

void ServiceLog::line(const char *fmt, ...)
{
    if (!verbose_)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "techsupport serve: %s\n", text);
}

void ServiceLog::refused(const std::string &what)
{
    refusals_.note(what);
    refusals_due(Clock::now());
}

void ServiceLog::refusals_due(Clock::time_point now)
{
    // Passed as an argument, not as the format, since the text may hold percent signs.
    if (auto line = refusals_.due(now))
        this->line("%s", line->c_str());
}

}  // namespace ts::svc
