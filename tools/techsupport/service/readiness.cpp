/*
 * Sends state messages through sd_notify; its first argument, 0, leaves NOTIFY_SOCKET set for the
 * later stopping message.
 */
#include "service/readiness.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace ts::svc {

void tell_ready(const RuntimePaths &paths)
{
    const std::string state = "READY=1\nSTATUS=listening on " + paths.module_socket;
    (void)::sd_notify(0, state.c_str());
}

void tell_stopping()
{
    (void)::sd_notify(0, "STOPPING=1");
}

}  // namespace ts::svc
