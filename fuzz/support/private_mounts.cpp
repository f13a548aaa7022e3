/*
 * Moves the process into its own mount namespace once, then covers /proc, /sys/kernel or a given
 * directory with a tmpfs. The enter and mount functions go through enter_namespace() first and
 * return the reason for a failure as text. The lay functions abort instead, and need the matching
 * enter call to have succeeded before them.
 */
#include "private_mounts.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuzz_input.h"

namespace ts::fuzz {
namespace {

// Set once the namespace is ours, and once each tmpfs is mounted; nothing
// is laid before.
bool in_namespace = false;
bool proc_entered = false;
bool sys_kernel_entered = false;

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

std::string enter_namespace()
{
    if (in_namespace)
        return {};
    if (::geteuid() != 0)
        return "a private mount namespace needs root";
    if (::unshare(CLONE_NEWNS) != 0)
        return failure("unshare(CLONE_NEWNS)");
    // From here on no mount of ours propagates back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making / private");
    // Set only after both steps succeed, so that a later call retries rather than mounting where
    // the host could see it.
    in_namespace = true;
    return {};
}

// Every entry of the real proc at /proc/.real as a link in /proc.
std::string link_real_entries()
{
    DIR *dir = ::opendir("/proc/.real");
    if (dir == nullptr)
        return failure("opendir /proc/.real");
    while (const dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A relative target resolves from the link's own directory: /proc/self holds .real/self
        // and so leads to /proc/.real/self.
        if (::symlink((".real/" + name).c_str(), ("/proc/" + name).c_str()) != 0) {
            ::closedir(dir);
            return failure("linking /proc/" + name);
        }
    }
    ::closedir(dir);
    return {};
}

}  // namespace

std::string enter_private_proc()
{
    if (std::string why = enter_namespace(); !why.empty())
        return why;
    if (::mount("fuzz-proc", "/proc", "tmpfs", 0, "mode=0755") != 0)
        return failure("tmpfs on /proc");
    // Possible only once the tmpfs is in place, since proc itself lets nobody create directories.
    if (::mkdir("/proc/.real", 0555) != 0 ||
        ::mount("proc", "/proc/.real", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return failure("real proc at /proc/.real");
    std::string linked = link_real_entries();
    proc_entered = linked.empty();
    return linked;
}

std::string enter_private_sys_kernel()
{
    if (std::string why = enter_namespace(); !why.empty())
        return why;
    if (::mount("fuzz-sys-kernel", "/sys/kernel", "tmpfs", 0, "mode=0755") != 0)
        return failure("tmpfs on /sys/kernel");
    sys_kernel_entered = true;
    return {};
}

std::string mount_private_tmpfs(const std::string &dir)
{
    if (std::string why = enter_namespace(); !why.empty())
        return why;
    if (::mount("fuzz-tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return failure("tmpfs on " + dir);
    return {};
}

void lay_proc_file(const std::string &name, std::string_view content)
{
    TS_FUZZ_CHECK(proc_entered);
    std::string path = "/proc/" + name;
    // The name is usually a link into the real proc. Without the unlink, write_whole would follow
    // it and write to the kernel's own file.
    TS_FUZZ_CHECK(::unlink(path.c_str()) == 0 || errno == ENOENT);
    write_whole(path, content);
}

void lay_sys_kernel_file(const std::string &name, const std::string_view *content)
{
    TS_FUZZ_CHECK(sys_kernel_entered);
    std::string path = "/sys/kernel/" + name;
    // "/sys/kernel/" is 12 characters long, so the search starts at the name itself: for a/b/c it
    // makes /sys/kernel/a, then /sys/kernel/a/b, and leaves c to write_whole.
    for (std::size_t slash = path.find('/', 12); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        TS_FUZZ_CHECK(::mkdir(path.substr(0, slash).c_str(), 0755) == 0 || errno == EEXIST);
    TS_FUZZ_CHECK(::unlink(path.c_str()) == 0 || errno == ENOENT);
    if (content != nullptr)
        write_whole(path, *content);
}

}  // namespace ts::fuzz
