#include "program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal/fd_io.h"
#include <cerrno>
#include <cstdlib>

namespace ts::test::tools {
namespace {

// The child wrote through the same open file, so the offset stands at the end of its output and
// must go back to 0 first.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string> &argv, const RunOptions &options)
{
    ProgramRun run;
    int out = ::memfd_create("out", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
    if (out < 0 || err < 0)
        return run;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, STDIN_FILENO);
        for (const std::string &e : options.env)
            ::putenv(const_cast<char *>(e.c_str()));
        if (options.uid && (::setgroups(0, nullptr) != 0 ||
                            ::setresgid(*options.uid, *options.uid, *options.uid) != 0 ||
                            ::setresuid(*options.uid, *options.uid, *options.uid) != 0))
            ::_exit(126);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    for (int waited_ms = 0; pid > 0; waited_ms += 10) {
        pid_t r = ts::retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
        if (r == pid) {
            run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0)
            break;
        if (waited_ms >= options.timeout_s * 1000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    run.out = read_all(out);
    run.err = read_all(err);
    ::close(out);
    ::close(err);
    return run;
}

}  // namespace ts::test::tools
