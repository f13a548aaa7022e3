// Programs run as system(3) runs a command: the caller ignores SIGINT and
// SIGQUIT and holds SIGCHLD back while it waits, so that neither a terminal
// signal meant for the command nor a SIGCHLD handler of the host interferes.
// The child shares our memory until it executes (posix_spawn), and gets the
// caller's signal mask and signal actions back, as far as exec keeps them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "collect/collect_internal.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"

extern char **environ;

namespace ts::collect {
namespace {

// The signal state that a command changes, and puts back afterwards.
struct signal_state {
    struct sigaction intr;
    struct sigaction quit;
    sigset_t mask;
};

int wait_for(pid_t pid) noexcept
{
    int status = -1;
    return retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0 ? -1 : status;
}

// Attributes and file actions of one spawn, released with it.
class spawn_setup {
public:
    spawn_setup(const signal_state &saved, int out_fd) noexcept
    {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_)
            return;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        // A handler does not survive exec anyway; an action that the caller
        // had set to ignore stays ignored, as system(3) leaves it.
        sigset_t defaults;
        sigemptyset(&defaults);
        if (saved.intr.sa_handler != SIG_IGN)
            sigaddset(&defaults, SIGINT);
        if (saved.quit.sa_handler != SIG_IGN)
            sigaddset(&defaults, SIGQUIT);
        ok_ = actions_ok_ &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
                  0 &&
              ::posix_spawnattr_setsigmask(&attr_, &saved.mask) == 0 &&
              ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
              (out_fd < 0 || ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0);
    }
    ~spawn_setup()
    {
        if (actions_ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;

    bool ok() const noexcept { return ok_; }
    const posix_spawnattr_t *attr() const noexcept { return &attr_; }
    const posix_spawn_file_actions_t *actions() const noexcept { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool actions_ok_ = false;
    bool ok_ = false;
};

// Starts program and waits for it: the wait status, or -1.
int spawn_and_wait(const char *program, char *const argv[], bool search, int out_fd,
                   const signal_state &saved) noexcept
{
    // dup2 onto itself would leave close-on-exec set: the child's standard
    // output must be another descriptor first.
    unique_fd moved;
    if (out_fd >= 0 && out_fd <= STDERR_FILENO) {
        moved.reset(::fcntl(out_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved)
            return -1;
        out_fd = moved.get();
    }
    spawn_setup setup(saved, out_fd);
    if (!setup.ok())
        return -1;
    pid_t pid = -1;
    int err = search ? ::posix_spawnp(&pid, program, setup.actions(), setup.attr(), argv, environ)
                     : ::posix_spawn(&pid, program, setup.actions(), setup.attr(), argv, environ);
    return err != 0 ? -1 : wait_for(pid);
}

}  // namespace

int run_program(const char *program, char *const argv[], bool search, int out_fd) noexcept
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    signal_state saved{};
    if (::sigaction(SIGINT, &ignore, &saved.intr) < 0)
        return -1;
    if (::sigaction(SIGQUIT, &ignore, &saved.quit) < 0) {
        ::sigaction(SIGINT, &saved.intr, nullptr);
        return -1;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &chld, &saved.mask) < 0) {
        ::sigaction(SIGINT, &saved.intr, nullptr);
        ::sigaction(SIGQUIT, &saved.quit, nullptr);
        return -1;
    }

    int status = spawn_and_wait(program, argv, search, out_fd, saved);

    if (::sigaction(SIGINT, &saved.intr, nullptr) < 0 ||
        ::sigaction(SIGQUIT, &saved.quit, nullptr) < 0 ||
        ::sigprocmask(SIG_SETMASK, &saved.mask, nullptr) < 0)
        return -1;
    return status;
}

int run_shell(const char *cmdstring) noexcept
{
    if (cmdstring == nullptr)
        return 0;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *const argv[] = {sh, dash_c, const_cast<char *>(cmdstring), nullptr};
    return run_program("/bin/sh", argv, false, -1);
}

}  // namespace ts::collect
