/*
 * Path helpers for the tests, with the namespace work left to ts::svc; errno_text reads errno when
 * called, so nothing may change it in between.
 */
#include "private_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "demo/overlay_root.h"

namespace ts::test {

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

int mkdir_p(const std::string &dir, mode_t mode)
{
    std::string at;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b".
        pos = dir.find('/', pos + 1);
        at = dir.substr(0, pos);
        if (at.empty())
            continue;
        if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

dev_t device_of(const std::string &path)
{
    return ts::svc::device_of(path);
}

std::string enter_private_root(std::vector<dev_t> &private_devices)
{
    return ts::svc::enter_private_root(private_devices);
}

}  // namespace ts::test
