#include "demo/overlay_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "internal/fd_io.h"

namespace ts::svc {
namespace {

// Where the new root is built, inside the new namespace only: a tmpfs over
// /tmp there holds the overlay's layers and its mount point.
constexpr const char *k_scratch = "/tmp";
constexpr const char *k_new_root = "/tmp/.sandbox-root";
// The host's /tmp, taken before the scratch covers it: the new root's /tmp
// is an overlay of it, so that programs and trees below the host's /tmp (a
// build tree, a clone) are still there, while what is written there stays
// private.
constexpr const char *k_host_tmp = "/tmp/.sandbox-host-tmp";

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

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

bool write_text(const char *path, const std::string &text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A user namespace in which the caller is root, with a mount namespace of
// its own; only the caller's own ids are mapped.
std::string enter_user_namespace()
{
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return errno_text("mapping the user into its namespace");
    return {};
}

}  // namespace

dev_t device_of(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

namespace {

// The layers of the private root's overlays, on the scratch tmpfs.
class Layers {
public:
    explicit Layers(bool as_user) : as_user_(as_user) {}
    // Mounts an overlay of lower at target whose writes go to a new layer.
    bool overlay(const std::string &lower, const std::string &target)
    {
        std::string base = "/tmp/.sandbox-layers/" + std::to_string(count_++);
        std::string upper = base + "/upper", work = base + "/work";
        if (::mkdir(base.c_str(), 0755) != 0 || ::mkdir(upper.c_str(), 0755) != 0 ||
            ::mkdir(work.c_str(), 0755) != 0)
            return false;
        std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        // Overlays in a user namespace keep their own metadata in user.*
        // attributes, the only ones such a root may set.
        if (as_user_)
            options += ",userxattr";
        return ::mount("sandbox", target.c_str(), "overlay", 0, options.c_str()) == 0;
    }

private:
    bool as_user_;
    int count_ = 0;
};

// A read-only view of a host directory and every mount below it, for a
// user's root where an overlay is refused (the kernel will not let a user
// namespace clone a mount that has mounts of the host below it).
bool read_only_tree(const std::string &source, const std::string &target)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0)
        return true;
    ::umount2(target.c_str(), MNT_DETACH);  // never a writable view of the host
    return false;
}

// The host's /tmp, cloned while it is still in sight (an empty descriptor
// when the kernel refuses), and put at k_host_tmp once the scratch is there.
int clone_host_tmp()
{
    return ::open_tree(AT_FDCWD, "/tmp", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

void place_host_tmp(int clone)
{
    if (clone < 0)
        return;
    if (::mkdir(k_host_tmp, 0755) == 0 &&
        ::move_mount(clone, "", AT_FDCWD, k_host_tmp, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        ::rmdir(k_host_tmp);
    ::close(clone);
}

// The new root's /tmp: an overlay of the host's where it could be taken,
// else a fresh tmpfs.
std::string private_tmp(Layers &layers, const std::string &target)
{
    struct stat st {};
    if (::stat(k_host_tmp, &st) == 0 && layers.overlay(k_host_tmp, target))
        return {};
    if (::mount("sandbox", target.c_str(), "tmpfs", 0, "mode=1777") != 0)
        return errno_text("tmpfs on the new root's /tmp");
    return {};
}

// A user's new root: a tmpfs of its own with each entry of the host's /
// in it (the host's / itself cannot be an overlay's lower layer there, as
// it has the host's mounts below it), so that a module running as root in
// the namespace can make its directories at the top, as on the device.
std::string build_user_root(Layers &layers, const std::string &root)
{
    if (::mount("sandbox", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return errno_text("tmpfs for the new root");
    DIR *top = ::opendir("/");
    if (top == nullptr)
        return errno_text("opendir /");
    std::vector<std::string> names;
    while (dirent *e = ::readdir(top))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(top);
    for (const std::string &name : names) {
        std::string host = "/" + name, target = root + host;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char to[4096];
            ssize_t n = ::readlink(host.c_str(), to, sizeof to - 1);
            if (n > 0 && ::symlink(std::string(to, static_cast<std::size_t>(n)).c_str(),
                                   target.c_str()) != 0)
                return errno_text("symlink " + target);
            continue;
        }
        if (!S_ISDIR(st.st_mode) || ::mkdir(target.c_str(), 0755) != 0)
            continue;
        if (name == "tmp") {
            if (std::string why = private_tmp(layers, target); !why.empty())
                return why;
        } else if (name == "proc" || name == "sys" || name == "dev") {
            if (::mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return errno_text("binding " + host);
        } else if (!layers.overlay(host, target)) {
            read_only_tree(host, target);  // else an empty directory
        }
    }
    return {};
}

// Moves into the new root, back to the directory the process was in.
std::string finish(std::vector<dev_t> &private_devices, const char *cwd, bool as_user)
{
    if (::chroot(k_new_root) != 0)
        return errno_text("chroot");
    if (::chdir(cwd) != 0 && ::chdir("/") != 0)
        return errno_text("chdir");
    private_devices.push_back(device_of("/"));
    for (const MountInfo &m : read_mounts())
        if (m.fstype == "overlay" || (as_user && m.point == "/tmp"))
            private_devices.push_back(device_of(m.point));
    return {};
}

}  // namespace

std::string enter_private_root(std::vector<dev_t> &private_devices)
{
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        std::strcpy(cwd, "/");
    std::vector<MountInfo> host_mounts = read_mounts();

    const bool as_user = ::geteuid() != 0;
    if (as_user) {
        if (std::string why = enter_user_namespace(); !why.empty())
            return why;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return errno_text("unshare(CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making / private");
    int host_tmp = clone_host_tmp();
    if (::mount("sandbox", k_scratch, "tmpfs", 0, "mode=0755") != 0) {
        if (host_tmp >= 0)
            ::close(host_tmp);
        return errno_text("tmpfs on /tmp");
    }
    place_host_tmp(host_tmp);
    for (const char *dir : {"/tmp/.sandbox-root", "/tmp/.sandbox-layers"})
        if (::mkdir(dir, 0755) != 0)
            return errno_text(std::string("mkdir ") + dir);

    Layers layers(as_user);
    const std::string root = k_new_root;
    if (as_user) {
        if (std::string why = build_user_root(layers, root); !why.empty())
            return why;
        return finish(private_devices, cwd, true);
    }
    if (!layers.overlay("/", root))
        return errno_text("overlay of /");
    if (std::string why = private_tmp(layers, root + "/tmp"); !why.empty())
        return why;

    // Every other host mount: the kernel's own file systems as they are (bind
    // mounts; the tests' sandbox refuses to write on them), the rest as
    // private overlays, or read-only where an overlay is not possible.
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
        if (layers.overlay(m.point, target))
            continue;
        if (::mount(m.point.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0)
            return errno_text("read-only bind of " + m.point);
    }
    return finish(private_devices, cwd, false);
}

int run_in_private_root(const std::function<int()> &body, std::string &why)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = errno_text("pipe");
        return -1;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        why = errno_text("fork");
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        std::vector<dev_t> devices;
        std::string failure = enter_private_root(devices);
        if (!failure.empty()) {
            (void)!::write(report[1], failure.data(), failure.size());
            ::_exit(0);
        }
        ::close(report[1]);  // an empty report: the private root is there
        int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(report[1]);
    why.clear();
    char buf[512];
    ssize_t n;
    while ((n = retry_eintr([&] { return ::read(report[0], buf, sizeof buf); })) > 0)
        why.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (!why.empty())
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ts::svc
