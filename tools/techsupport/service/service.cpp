#include "service/service.h"

#include "service/service_loop.h"

namespace ts::svc {

int serve(const RuntimePaths &paths, const ServeOptions &options)
{
    return ServiceLoop(paths, options).run();
}

}  // namespace ts::svc
