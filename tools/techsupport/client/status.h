// `techsupport status`: for one temporary root, whether a module and a
// service can meet there, and what to do where they cannot. It looks, and
// asks the service; it changes nothing (it makes no directory, removes no
// socket) and trusts nothing it finds: directories are walked as the
// service walks them, no link followed, and only a listener of root or of
// the caller is asked anything.
#pragma once

#include "client/status_report.h"
#include "kit/paths.h"

namespace ts::svc {

// Looks at the runtime directories below paths.root (owner, mode), the
// three sockets (a listener, and who it is), the service's own answer (its
// process, whom it serves, its latest refusals, its modules), the shared
// dump-file list, the space the experience collection judges, the
// diagnostic log, the flash home that registration needs, and the services
// that run below another root. from_tmpdir: the root came from TMPDIR.
StatusReport gather_status(const RuntimePaths &paths, bool from_tmpdir);

}  // namespace ts::svc
