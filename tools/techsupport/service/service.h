// `techsupport serve`: the tech-support service. One thread, one epoll set:
// the module socket, the dump-file registration socket and the control
// socket, every accepted connection, and SIGINT/SIGTERM through a signalfd.
// A collection writes its bundle's files on a thread of its own
// (bundle_writer.h), so that the loop keeps reading the modules meanwhile.
// Runs until one of those signals; a collection that is running then is cut
// short and its partial bundle written before the service exits.
#pragma once

#include "kit/paths.h"
#include "service/serve_options.h"

namespace ts::svc {

// Returns the exit status: 0 after a clean stop, 1 when it cannot start.
int serve(const RuntimePaths &paths, const ServeOptions &options);

}  // namespace ts::svc
