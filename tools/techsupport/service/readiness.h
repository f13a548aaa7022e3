// What the service tells its supervisor (systemd's Type=notify, through
// sd_notify): ready once its three sockets are bound and listening, so that
// a unit ordered after it finds them there; stopping once it is asked to.
// Nothing is sent when no supervisor listens (NOTIFY_SOCKET unset).
#pragma once

#include "kit/paths.h"

namespace ts::svc {

void tell_ready(const RuntimePaths &paths);
void tell_stopping();

}  // namespace ts::svc
