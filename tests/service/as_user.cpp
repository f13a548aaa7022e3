/*
 * Runs a function in a forked child under another uid and hands its return value back through the
 * exit status. run_as is a UserProcess that is waited for at once. status_ stays -1 until the
 * child has been reaped, which tells wait and the destructor whether there is still a process to
 * deal with.
 */
#include "as_user.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal/fd_io.h"
#include <cerrno>

namespace ts::test::service {
namespace {

constexpr int kCouldNotTakeUid = 125;

pid_t start(uid_t uid, const std::function<int()> &body)
{
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come, hence the
    // getppid check. Groups go before the uid, because a process that has given up root may no
    // longer change them.
    if (::getppid() != parent || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        ::_exit(kCouldNotTakeUid);
    ::_exit(body());
}

int result(int status)
{
    // 125 is reserved for the failed setup, so a body that returns 125 is reported as -1 too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCouldNotTakeUid)
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

int run_as(uid_t uid, const std::function<int()> &body, int timeout_s)
{
    UserProcess p(uid, body);
    return p.wait(timeout_s);
}

UserProcess::UserProcess(uid_t uid, const std::function<int()> &body) : pid_(start(uid, body)) {}

UserProcess::~UserProcess()
{
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int UserProcess::wait(int timeout_s)
{
    if (pid_ <= 0)
        return -1;
    for (int waited = 0; status_ < 0; waited += 10) {
        int status = 0;
        pid_t r = ts::retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
        if (r == pid_) {
            status_ = status;
            break;
        }
        if (r < 0)
            return -1;
        // The killed child's status is kept in status_, so a later wait returns -1 at once and the
        // destructor does not signal a reaped pid.
        if (waited >= timeout_s * 1000) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            return -1;
        }
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return result(status_);
}

}  // namespace ts::test::service
