// A shell command run as system(3) runs it: the caller ignores SIGINT and
// SIGQUIT and holds SIGCHLD back while it waits, so that neither a terminal
// signal meant for the command nor a SIGCHLD handler of the host interferes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "collect/collect_internal.h"

namespace {

// The signal state that a command changes, and puts back afterwards.
struct SignalState {
    struct sigaction intr;
    struct sigaction quit;
    sigset_t mask;
};

int wait_for(pid_t pid)
{
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Only exec or _exit may follow vfork in the child, which shares our memory
// until then; restoring the signal state touches only the child's own.
// The parent waits for the command anyway, so vfork's pause costs nothing.
pid_t start_shell(const char *cmdstring, const SignalState &saved)
{
    pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
    if (pid == 0) {
        // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): sigaction and sigprocmask act on the child
        ::sigaction(SIGINT, &saved.intr, nullptr);
        ::sigaction(SIGQUIT, &saved.quit, nullptr);
        ::sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
        ::execl("/bin/sh", "sh", "-c", cmdstring, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int tech_collect_system(const char *cmdstring)
{
    if (cmdstring == nullptr)
        return 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    SignalState saved{};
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

    pid_t pid = start_shell(cmdstring, saved);
    int status = pid < 0 ? -1 : wait_for(pid);

    if (::sigaction(SIGINT, &saved.intr, nullptr) < 0 ||
        ::sigaction(SIGQUIT, &saved.quit, nullptr) < 0 ||
        ::sigprocmask(SIG_SETMASK, &saved.mask, nullptr) < 0)
        return -1;
    return status;
}
