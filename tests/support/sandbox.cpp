/*
 * Runs test bodies in forked children and builds the file systems they see. run_in_sandbox and
 * run_in_child both go through run_forked, which sends the child's results over a pipe to
 * reap_child in the parent, where they are replayed into the calling test. The sandbox is set up
 * in the child before the body starts, so the device numbers it gathers exist only in the child's
 * copy of the Sandbox object. lay_dir and lay_file check that list before they write, and tmpfs
 * extends it.
 */
#include "sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child_report.h"
#include "internal/fd_io.h"
#include "private_root.h"

namespace ts::test {
namespace {

// Waits for the child, collecting its reports; a child that outlives
// timeout_s is killed.
void reap_child(pid_t pid, int report_fd, int timeout_s, const char *what)
{
    ChildReports reports;
    // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
    reports.read_all(report_fd, timeout_s);
    ::close(report_fd);
    if (reports.timed_out())
        ::kill(pid, SIGKILL);
    int status = 0;
    ts::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    reports.replay();
    // A bad exit status counts only when the child reported no failure itself, so that one fault
    // is not reported twice.
    if (reports.timed_out())
        ADD_FAILURE() << what << " did not finish within " << timeout_s << " s";
    else if (WIFSIGNALED(status))
        ADD_FAILURE() << what << " was killed by signal " << WTERMSIG(status) << " ("
                      << ::strsignal(WTERMSIG(status)) << ")";
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && !reports.any_failure())
        ADD_FAILURE() << what << " exited with status " << WEXITSTATUS(status);
    if (reports.skipped())
        GTEST_SKIP() << reports.skip_message();
}

void run_forked(const std::function<void()> &body, int timeout_s, const char *what,
                const std::function<std::string()> &prepare)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    // Output still buffered at the fork would be copied into the child and printed twice, as the
    // child flushes too.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::close(fds[0]);
        // A set-up error becomes a test failure and the body is not run, so it cannot write to the
        // host by mistake.
        int code = run_and_report(fds[1], [&] {
            std::string failure = prepare ? prepare() : std::string();
            if (!failure.empty())
                ADD_FAILURE() << "sandbox set-up: " << failure;
            else
                body();
        });
        // _exit does not flush stdio, so the child's output has to be flushed by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(fds[1]);
    reap_child(pid, fds[0], timeout_s, what);
}

}  // namespace

const std::string &sandbox_unavailable_reason()
{
    // The probe runs once per process and its answer is kept. It forks because entering the
    // private root would otherwise change the calling process for good.
    static const std::string reason = [] {
        if (::geteuid() != 0)
            return std::string("the device sandbox needs root for a private mount namespace");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return errno_text("pipe");
        pid_t pid = ::fork();
        if (pid < 0)
            return errno_text("fork");
        if (pid == 0) {
            ::close(fds[0]);
            std::vector<dev_t> devices;
            std::string why = enter_private_root(devices);
            (void)!::write(fds[1], why.data(), why.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string why;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            why.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // No text means success only together with a clean exit; a child that died before writing
        // would look the same on the pipe.
        if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            why = "the sandbox probe failed";
        return why.empty() ? why : "mount namespaces are not usable here: " + why;
    }();
    return reason;
}

void run_in_sandbox(const std::function<void(Sandbox &)> &body, int timeout_s)
{
    // GTEST_SKIP returns from this function only, so statements after the call in the test itself
    // still run.
    if (!sandbox_unavailable_reason().empty())
        GTEST_SKIP() << sandbox_unavailable_reason();
    Sandbox sandbox;
    run_forked([&] { body(sandbox); }, timeout_s, "the sandboxed test body",
               [&] {
                   std::vector<dev_t> devices;
                   std::string why = enter_private_root(devices);
                   for (dev_t dev : devices)
                       sandbox.add_private_device(dev);
                   return why;
               });
}

void run_in_child(const std::function<void()> &body, int timeout_s)
{
    run_forked(body, timeout_s, "the forked test body", nullptr);
}

bool Sandbox::is_private(const std::string &existing_path) const
{
    // device_of gives 0 for a missing path, which therefore never counts as private.
    dev_t dev = device_of(existing_path);
    return dev != 0 &&
           std::find(private_devs_.begin(), private_devs_.end(), dev) != private_devs_.end();
}

bool Sandbox::lay_dir(const std::string &dir, mode_t mode)
{
    std::string existing = dir;
    // Climbs to the nearest ancestor that exists, as that decides the file system new directories
    // land on: for "/data/a/b" with only "/data" present it tries "/data/a", then "/data". The
    // minimum length of 1 keeps "/" from becoming an empty string.
    while (device_of(existing) == 0 && existing.find('/') != std::string::npos)
        existing = existing.substr(0, std::max<std::size_t>(existing.rfind('/'), 1));
    if (!is_private(existing)) {
        ADD_FAILURE() << "lay_dir(" << dir << "): " << existing
                      << " is outside the sandbox; mount a tmpfs over it first";
        return false;
    }
    if (mkdir_p(dir, mode) != 0) {
        ADD_FAILURE() << errno_text("lay_dir(" + dir + ")");
        return false;
    }
    return true;
}

void Sandbox::lay_file(const std::string &path, std::string_view content, mode_t mode)
{
    std::string parent = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (!lay_dir(parent))
        return;
    struct stat st {};
    // After fake_proc the entries of /proc are links into the real proc, so a file laid at such an
    // entry has to take the link's place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(path.c_str());
    // The umask can trim the mode given here, and an existing file keeps its old one, so fchmod
    // sets it again after the writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << errno_text("lay_file(" + path + ")");
        return;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << errno_text("writing " + path);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

bool Sandbox::tmpfs(const std::string &dir, std::size_t bytes, mode_t mode)
{
    // lay_dir is called only for a missing directory: it would refuse an existing one on a host
    // file system, which is just what a tmpfs is meant to cover.
    if (device_of(dir) == 0 && !lay_dir(dir))
        return false;
    char options[64];
    // With 4096 bytes and mode 0755 the options read "size=4096,mode=755".
    if (bytes > 0)
        std::snprintf(options, sizeof options, "size=%zu,mode=%o", bytes,
                      static_cast<unsigned>(mode));
    else
        std::snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(mode));
    if (::mount("sandbox", dir.c_str(), "tmpfs", 0, options) != 0) {
        ADD_FAILURE() << errno_text("tmpfs on " + dir);
        return false;
    }
    // The number must be taken after the mount; before it, dir would still give the covered file
    // system's number and lay_file would then accept the host's files.
    add_private_device(device_of(dir));
    return true;
}

bool Sandbox::fake_proc()
{
    if (!tmpfs("/proc"))
        return false;
    if (::mkdir("/proc/.real", 0555) != 0 ||
        ::mount("proc", "/proc/.real", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ADD_FAILURE() << errno_text("real proc at /proc/.real");
        return false;
    }
    DIR *dir = ::opendir("/proc/.real");
    if (dir == nullptr) {
        ADD_FAILURE() << errno_text("opendir /proc/.real");
        return false;
    }
    // The links are made once from this listing, so a process started later has no entry directly
    // below /proc. The targets are relative: /proc/self points to .real/self.
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string target = ".real/" + name;
        (void)!::symlink(target.c_str(), ("/proc/" + name).c_str());
    }
    ::closedir(dir);
    return true;
}

void Sandbox::remove(const std::string &path)
{
    // unlink refuses a directory with EISDIR on Linux and EPERM by POSIX; other errors, such as a
    // missing path, are ignored.
    if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM))
        ::rmdir(path.c_str());
}

}  // namespace ts::test
