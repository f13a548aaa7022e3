#include "private_root.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace ts_test {
namespace {

// Where the new root is built, inside the new namespace only: a tmpfs over
// /tmp there holds the overlay's layers and its mount point.
constexpr const char *k_scratch = "/tmp";
constexpr const char *k_new_root = "/tmp/.sandbox-root";

}  // namespace

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

namespace {

struct MountInfo {
    std::string point;
    std::string fstype;
};

// Mount points of the calling namespace, parents before children, decoded.
std::vector<MountInfo> read_mounts()
{
    std::vector<MountInfo> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, field;
        fields >> id >> parent >> devno >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string fstype;
        fields >> fstype;
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        mounts.push_back({decoded, fstype});
    }
    return mounts;
}

bool below(const std::string &path, const std::string &dir)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

}  // namespace

int mkdir_p(const std::string &dir, mode_t mode)
{
    std::string at;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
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
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string enter_private_root(std::vector<dev_t> &private_devices)
{
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        std::strcpy(cwd, "/");
    std::vector<MountInfo> host_mounts = read_mounts();

    if (::unshare(CLONE_NEWNS) != 0)
        return errno_text("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making / private");
    if (::mount("sandbox", k_scratch, "tmpfs", 0, "mode=0755") != 0)
        return errno_text("tmpfs on /tmp");
    for (const char *dir : {"/tmp/.sandbox-root", "/tmp/.sandbox-layers"})
        if (::mkdir(dir, 0755) != 0)
            return errno_text(std::string("mkdir ") + dir);

    int layer = 0;
    auto overlay = [&](const std::string &lower, const std::string &target) {
        std::string base = "/tmp/.sandbox-layers/" + std::to_string(layer++);
        std::string upper = base + "/upper", work = base + "/work";
        if (::mkdir(base.c_str(), 0755) != 0 || ::mkdir(upper.c_str(), 0755) != 0 ||
            ::mkdir(work.c_str(), 0755) != 0)
            return false;
        std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        return ::mount("sandbox", target.c_str(), "overlay", 0, options.c_str()) == 0;
    };
    if (!overlay("/", k_new_root))
        return errno_text("overlay of /");

    // Every other host mount: the kernel's own file systems as they are (bind
    // mounts; lay_file refuses to write on them), the rest as private
    // overlays, or read-only where an overlay is not possible.
    const std::string root = k_new_root;
    for (const MountInfo &m : host_mounts) {
        if (m.point == "/" || below(m.point, k_scratch))
            continue;
        bool system = below(m.point, "/proc") || below(m.point, "/sys") || below(m.point, "/dev");
        if (system) {
            if (m.point == "/proc" || m.point == "/sys" || m.point == "/dev")
                if (::mount(m.point.c_str(), (root + m.point).c_str(), nullptr, MS_BIND | MS_REC,
                            nullptr) != 0)
                    return errno_text("binding " + m.point);
            continue;
        }
        std::string target = root + m.point;
        if (overlay(m.point, target))
            continue;
        if (::mount(m.point.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0)
            return errno_text("read-only bind of " + m.point);
    }

    if (::chroot(k_new_root) != 0)
        return errno_text("chroot");
    if (::chdir(cwd) != 0 && ::chdir("/") != 0)
        return errno_text("chdir");
    private_devices.push_back(device_of("/"));
    for (const MountInfo &m : read_mounts())
        if (m.fstype == "overlay")
            private_devices.push_back(device_of(m.point));
    return {};
}

}  // namespace ts_test
