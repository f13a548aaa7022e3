// The shell runner: wait statuses, and the caller's signal state, which the
// command changes only while it runs.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "collect/collect_internal.h"
#include "collect_fixture.h"

namespace {

struct StatusCase {
    const char *command;
    int exit_code;  // -1: killed by signal
    int signal;
};

TEST(CollectSystem, ReturnsTheWaitStatus)
{
    EXPECT_EQ(ts::collect::run_shell(nullptr), 0);
    for (StatusCase c :
         {StatusCase{"exit 3", 3, 0}, StatusCase{"true", 0, 0},
          StatusCase{"exec /nonexistent/command", 127, 0}, StatusCase{"kill -TERM $$", -1, SIGTERM},
          // The shell gets SIGINT back at its default action.
          StatusCase{"kill -INT $$; exit 0", -1, SIGINT}}) {
        int status = ts::collect::run_shell(c.command);
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(status)) << c.command << ": " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.command;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.command << ": " << status;
            EXPECT_EQ(WTERMSIG(status), c.signal) << c.command;
        }
    }
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int)
{
    g_interrupts.fetch_add(1);
}

// SIGINT is ignored while the command runs and our handler is back
// afterwards; the SIGCHLD mask is restored; a signal that interrupts the
// wait does not lose the status.
TEST(CollectSystem, RestoresTheCallersSignalState)
{
    ts::test::run_in_child([] {
        struct sigaction handler {};
        handler.sa_handler = count_interrupt;
        sigemptyset(&handler.sa_mask);
        ASSERT_EQ(::sigaction(SIGINT, &handler, nullptr), 0);
        ASSERT_EQ(::sigaction(SIGUSR1, &handler, nullptr), 0);  // no SA_RESTART

        int status = ts::collect::run_shell("kill -INT $PPID; exit 5");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
        EXPECT_EQ(g_interrupts.load(), 0) << "SIGINT reached the caller during the command";

        ::raise(SIGINT);
        EXPECT_EQ(g_interrupts.load(), 1) << "the caller's handler is back";

        sigset_t mask;
        ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
        EXPECT_FALSE(sigismember(&mask, SIGCHLD));

        pthread_t self = ::pthread_self();
        std::thread interrupter([self] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ::pthread_kill(self, SIGUSR1);
        });
        status = ts::collect::run_shell("sleep 0.5; exit 4");
        interrupter.join();
        EXPECT_EQ(g_interrupts.load(), 2) << "the wait was interrupted";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    });
}

}  // namespace
