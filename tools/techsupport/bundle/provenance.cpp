#include "bundle/provenance.h"

#include <sys/utsname.h>

#include <string>

#include <archive.h>
#include <nettle/version.h>

namespace ts::svc {
namespace {

// libarchive gives its version as one number: major * 1000000 + minor *
// 1000 + release.
std::string dotted(int number)
{
    return std::to_string(number / 1000000) + "." + std::to_string(number / 1000 % 1000) + "." +
           std::to_string(number % 1000);
}

}  // namespace

nlohmann::json host_json()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return {{"name", nullptr}, {"kernel", nullptr}};
    return {{"name", u.nodename}, {"kernel", u.release}};
}

nlohmann::json versions_json()
{
    return {
        {"tool", {{"techsupport", TECHSUPPORT_VERSION}}},
        // The module library of the same release: the protocol the service
        // speaks. The modules' own builds do not tell theirs.
        {"libraries",
         {{"libtechsupport", TECHSUPPORT_VERSION},
          {"libarchive", dotted(archive_version_number())},
          {"nettle",
           std::to_string(nettle_version_major()) + "." + std::to_string(nettle_version_minor())},
          {"nlohmann_json", std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                                std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                                std::to_string(NLOHMANN_JSON_VERSION_PATCH)}}},
    };
}

}  // namespace ts::svc
