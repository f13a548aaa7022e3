/*
 * Runs a program with fork and execv and ends it with SIGTERM, then SIGKILL if it lingers. Each
 * Child owns one process through pid_, where -1 means none; a move hands the process over, and
 * destruction stops and reaps it.
 */
#include "kit/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::svc {

Child::Child(const std::vector<std::string> &argv, const std::string &log)
{
    // Opened before the fork so that a failure can still be thrown to the caller. The descriptor
    // itself closes on exec; the dup2 copies made in the child do not.
    unique_fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out)
        throw std::system_error(errno, std::generic_category(), "open " + log);
    // Built before the fork, since allocating in the child of a threaded process can deadlock. The
    // pointers refer to argv's own strings.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    // From here the child must not return or throw. If execv fails, the parent learns it only from
    // exit code 127 in the wait status.
    if (pid_ == 0) {
        // A blocked mask and ignored signals survive execv, so they are reset or the program could
        // miss the SIGTERM of stop().
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(out.get(), STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

Child::~Child()
{
    stop();
}

Child::Child(Child &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child &Child::operator=(Child &&other) noexcept
{
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

int Child::stop(int timeout_ms)
{
    if (pid_ < 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls every 10 ms; the default of 5000 allows 500 pauses before SIGKILL.
    for (int waited = 0;; waited += 10) {
        pid_t r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
        // A waitpid error also ends the loop, with status still 0.
        if (r == pid_ || r < 0)
            break;
        if (waited >= timeout_ms) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait reaps the child.
            retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
            break;
        }
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    pid_ = -1;
    return status;
}

std::string self_executable()
{
    char path[4096];
    // readlink adds no NUL; the string is built from the length returned.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "techsupport";
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace ts::svc
