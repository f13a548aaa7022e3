// Diagnostic records that several operations of the client write alike.
#include <unistd.h>

#include <atomic>

#include "client/client_state.h"

namespace ts::client {

// func is the caller's text: start_connection passes "tech_service_init", so the record names the
// exported operation while line points into the routine behind it.
void log_failed(const char *module, const char *func, int line) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): failed in func: %s, line: %d\n", ::getpid(), module, func,
                  line);
}

void log_no_msg(const char *module, const char *func, int line) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): no msg in func: %s, line: %d\n", ::getpid(), module, func,
                  line);
}

// The event is one the caller has no branch for, such as -1 when complete_event runs with no
// current event.
void log_wrong_event(const char *module, int event, const char *func, int line) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): wrong event[%d] in func: %s, line: %d\n", ::getpid(),
                  module, event, func, line);
}

void log_first_connection_failure(const char *module, const char *path) noexcept
{
    // Once per process: a module without a service fails every 5 seconds,
    // and the hint is for whoever opens the log, not a record of each try.
    static std::atomic<bool> told{false};
    if (told.exchange(true))
        return;
    tech_ds_debug("tech-ds-lib(%d: %s): cannot connect to the tech-support service at %s; "
                  "'techsupport status', run with the same TMPDIR, tells why.\r\n",
                  ::getpid(), module, path);
}

}  // namespace ts::client
