#include "service/runtime_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/runtime_names.h"
#include "kit/dir_check.h"

namespace ts::svc {
namespace {

unique_fd checked(const RuntimePaths &paths, std::string_view below, bool create)
{
    ts::dir_refusal why;
    ts::unique_fd dir = ts::open_checked_dir(paths.root.c_str(), below, create, &why);
    if (dir)
        return dir;
    int err = errno;
    if (why.kind != ts::dir_refusal_kind::none)
        throw std::runtime_error("refusing to start: " + describe_refusal(paths.root, below, why) +
                                 refusal_remedy(refused_dir(paths.root, below, why), why));
    if (!create && err == ENOENT)
        return unique_fd();
    throw std::runtime_error("cannot use " + paths.root + "/" + std::string(below) + ": " +
                             std::strerror(err));
}

}  // namespace

unique_fd prepare_runtime_dirs(const RuntimePaths &paths)
{
    // Modules of every trusted uid must reach the sockets: 0755, whatever
    // the umask the service was started with. The caller sets the umask it
    // wants for the rest afterwards; a refusal ends the service.
    ::umask(022);
    unique_fd service = checked(paths, common::k_service_dir.view(), true);
    for (const char *ring : {common::k_dev_intell_sys.text, common::k_dev_intell_net.text})
        checked(paths, std::string(common::k_dev_intell_dir.text) + "/" + ring, true);
    // The modules make these; the service reads from them.
    for (const char *theirs : {common::k_exper_collect_dir.text, common::k_collect_log_dir.text})
        checked(paths, theirs, false);
    return service;
}

}  // namespace ts::svc
