/*
 * Drops the calling thread's capabilities, then sets no_new_privs so that a later exec cannot
 * regain them. Threads already running keep theirs, so it belongs before any are started.
 */
#include "kit/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ts::svc {

void drop_capabilities()
{
    auto failed = [](const char *what) {
        throw std::system_error(errno, std::generic_category(), what);
    };
    // EINVAL passes: a kernel without ambient capabilities has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        failed("clear the ambient capabilities");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0)
        failed("drop the capabilities");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failed("set no_new_privs");
}

}  // namespace ts::svc
