// The directories the service uses below the temporary root, made or
// checked before anything is done in them: from the root down, one
// component at a time, no link followed, each one owned by root or the
// service's uid and closed to other writers (a sticky root such as /tmp
// itself aside). Once they pass, nobody else can place, remove or swap
// anything in them, so the sockets can be bound there by path.
#pragma once

#include "internal/unique_fd.h"
#include "kit/paths.h"

namespace ts::svc {

// Makes mng/tech_support and its dev_intell/sys and dev_intell/net (0755
// whatever the umask) and checks exper_collect and tech_collect where they
// exist. Returns the service directory, open. Throws std::runtime_error
// with a message that names the directory refused and what to do.
unique_fd prepare_runtime_dirs(const RuntimePaths &paths);

}  // namespace ts::svc
