// Runs one command in the device sandbox, for tests written as shell scripts.
// A module's registration sets up the storage table, which creates
// directories below /data, /data2, /install, /mnt and /tmp/vsd: a program
// that registers must never do that on the host.
//
// The command runs as the first process of a PID namespace of its own, so
// that whatever it leaves running (a service, a module) dies with it, and it
// dies with the sandbox, even when this program is killed on a time-out.
//
// Usage: device_sandbox TIMEOUT_S COMMAND [ARG]...
// Exits 0 when the command exited 0, 77 when no sandbox can be made here
// (the reason is printed), 1 otherwise.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sandbox.h"

namespace {

int g_timeout_s = 0;
char **g_command = nullptr;

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was killed by signal ") + ::strsignal(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

TEST(DeviceSandbox, CommandSucceeds)
{
    ts_test::run_in_sandbox(
        [](ts_test::Sandbox &) {
            ASSERT_EQ(::unshare(CLONE_NEWPID), 0)
                << "unshare(CLONE_NEWPID): " << std::strerror(errno);
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execvp(g_command[0], g_command);
                std::fprintf(stderr, "device_sandbox: %s: %s\n", g_command[0],
                             std::strerror(errno));
                ::_exit(127);
            }
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            EXPECT_EQ(describe(status), "exited with status 0") << g_command[0];
        },
        g_timeout_s);
}

}  // namespace

int main(int argc, char **argv)
{
    GTEST_FLAG_SET(brief, true);
    testing::InitGoogleTest(&argc, argv);
    char *end = nullptr;
    const long timeout = argc > 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || *end != '\0' || timeout <= 0 || timeout > 3600) {
        std::fprintf(stderr, "usage: %s TIMEOUT_S COMMAND [ARG]...\n", argv[0]);
        return 2;
    }
    g_timeout_s = static_cast<int>(timeout);
    g_command = argv + 2;
    const int failed = RUN_ALL_TESTS();
    if (testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        std::printf("SKIP: %s\n", ts_test::sandbox_unavailable_reason().c_str());
        return 77;
    }
    return failed != 0 ? 1 : 0;
}
