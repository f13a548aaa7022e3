#include "service/runtime_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "kit/dir_check.h"

namespace ts::svc {
namespace {

// What the operator can do about a directory that the service refuses.
std::string remedy(const std::string &dir, const ts::dir_refusal &why)
{
    switch (why.kind) {
    case ts::dir_refusal_kind::foreign_owner:
        return ": another user may have made it to take the service's sockets over. Remove it "
               "(rm -r " +
               dir + ") or give it to root, then start the service again";
    case ts::dir_refusal_kind::open_to_others:
        return ": another user could replace the service's sockets there. Run chmod go-w " + dir +
               " (or remove it), then start the service again";
    default:
        return ": remove it, then start the service again";
    }
}

unique_fd checked(const RuntimePaths &paths, std::string_view below, bool create)
{
    ts::dir_refusal why;
    ts::unique_fd dir = ts::open_checked_dir(paths.root.c_str(), below, create, &why);
    if (dir)
        return dir;
    int err = errno;
    if (why.kind != ts::dir_refusal_kind::none)
        throw std::runtime_error("refusing to start: " + describe_refusal(paths.root, below, why) +
                                 remedy(refused_dir(paths.root, below, why), why));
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
    unique_fd service = checked(paths, "mng/tech_support", true);
    for (const char *ring : {"mng/tech_support/dev_intell/sys", "mng/tech_support/dev_intell/net"})
        checked(paths, ring, true);
    // The modules make these; the service reads from them.
    for (const char *theirs : {"exper_collect", "mng/tech_support/tech_collect"})
        checked(paths, theirs, false);
    return service;
}

}  // namespace ts::svc
