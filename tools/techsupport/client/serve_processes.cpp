#include "client/serve_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <string_view>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::svc {
namespace {

// What /proc/PID/NAME holds, at most 64 KiB of it; empty when it cannot be
// read. The files of /proc are no links and no FIFOs.
std::string proc_file(int proc, const std::string &pid, const char *name)
{
    std::string path = pid + "/" + name;
    unique_fd fd(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd)
        return text;
    char buf[4096];
    while (text.size() < 64 * 1024) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The NUL-separated words of a command line or an environment.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\0');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool is_serve(const std::vector<std::string_view> &argv)
{
    if (argv.size() < 2 || argv[1] != "serve")
        return false;
    std::string_view program = argv[0];
    std::size_t slash = program.rfind('/');
    return program.substr(slash == std::string_view::npos ? 0 : slash + 1) == "techsupport";
}

// The mount namespace of /proc/PID (or "self"), empty when it cannot be
// read: another user's process, for anyone but root.
std::string mount_namespace(int proc, const std::string &pid)
{
    char link[64];
    ssize_t n = ::readlinkat(proc, (pid + "/ns/mnt").c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::vector<ServeProcess> serve_processes()
{
    std::vector<ServeProcess> found;
    unique_fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = proc ? ::fdopendir(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
    if (dir == nullptr)
        return found;
    const std::string ours = mount_namespace(proc.get(), "self");
    while (const dirent *e = ::readdir(dir)) {
        std::string pid = e->d_name;
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        std::string cmdline = proc_file(proc.get(), pid, "cmdline");
        struct stat st {};
        if (!is_serve(words(cmdline)) || ::fstatat(proc.get(), pid.c_str(), &st, 0) != 0)
            continue;
        // A service of another mount namespace (a container, a private
        // root) serves a directory that this one does not see.
        const std::string theirs = mount_namespace(proc.get(), pid);
        if (!theirs.empty() && theirs != ours)
            continue;
        ServeProcess p;
        p.pid = static_cast<pid_t>(std::stol(pid));
        p.uid = st.st_uid;
        std::string environ = proc_file(proc.get(), pid, "environ");
        if (!environ.empty()) {
            p.root = "/tmp";
            for (std::string_view var : words(environ))
                if (var.rfind("TMPDIR=", 0) == 0)
                    p.root = std::string(var.substr(7));
        }
        found.push_back(std::move(p));
    }
    ::closedir(dir);
    return found;
}

}  // namespace ts::svc
