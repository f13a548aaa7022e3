#include "service/service.h"

#include <unistd.h>

#include "kit/capabilities.h"
#include "service/service_loop.h"

namespace ts::svc {

int serve(const RuntimePaths &paths, const ServeOptions &options)
{
    // Root reads each user's files as that user; a service of another uid
    // reads its own uid's files here, with no more than that uid's rights.
    if (::geteuid() != 0)
        drop_capabilities();
    return ServiceLoop(paths, options).run();
}

}  // namespace ts::svc
