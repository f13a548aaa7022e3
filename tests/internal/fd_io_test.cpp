// The ground floor of descriptor I/O: the open's close-on-exec and its link
// choice, the EINTR idiom, the complete write and the line reader.
#include "internal/fd_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

TEST(FdIo, OpenIsCloseOnExecAndRefusesALinkOnlyWhenAsked)
{
    ts::test::TempDir dir;
    ASSERT_TRUE(ts::test::write_file(dir / "target", "kept"));
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);

    int followed = ts::open_fd((dir / "link").c_str(), O_RDONLY, 0, ts::links::follow);
    ASSERT_GE(followed, 0) << std::strerror(errno);
    EXPECT_NE(::fcntl(followed, F_GETFD) & FD_CLOEXEC, 0);
    char buf[8] = {};
    EXPECT_EQ(::read(followed, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "kept");
    ::close(followed);

    errno = 0;
    EXPECT_EQ(ts::open_fd((dir / "link").c_str(), O_RDONLY, 0, ts::links::refuse), -1);
    EXPECT_EQ(errno, ELOOP);

    // Relative to a directory descriptor: the same rule, and a new file is
    // made with the mode asked for.
    int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    EXPECT_EQ(ts::open_fd(at, "link", O_WRONLY | O_APPEND, 0, ts::links::refuse), -1);
    EXPECT_EQ(errno, ELOOP);
    mode_t old = ::umask(0);
    int made = ts::open_fd(at, "new", O_WRONLY | O_CREAT | O_EXCL, 0600, ts::links::refuse);
    ::umask(old);
    ASSERT_GE(made, 0) << std::strerror(errno);
    EXPECT_NE(::fcntl(made, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(made, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(made);
    ::close(at);
    EXPECT_EQ(ts::test::read_file(dir / "target").value_or(""), "kept");
}

TEST(FdIo, RetryEintrRepeatsOnlyInterruptedCalls)
{
    struct Case {
        const char *name;
        std::vector<int> errors;  // errno of each failing attempt before the last
        int last;                 // result of the attempt that is not retried
        int last_errno;
        int calls;
    } const cases[] = {
        {"success at once", {}, 3, 0, 1},
        {"two interruptions, then success", {EINTR, EINTR}, 5, 0, 3},
        {"a busy descriptor is the caller's business", {}, -1, EAGAIN, 1},
        {"an interruption, then another failure", {EINTR}, -1, EIO, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The callable replays one case: each attempt takes the next entry of errors, and once
        // they run out it returns last. With two EINTR entries and last 5, calls 1 and 2 fail and
        // call 3 returns 5. A retry too many or too few shows in the count.
        int result = ts::retry_eintr([&] {
            std::size_t at = static_cast<std::size_t>(calls++);
            if (at < c.errors.size()) {
                errno = c.errors[at];
                return -1;
            }
            errno = c.last_errno;
            return c.last;
        });
        EXPECT_EQ(result, c.last);
        EXPECT_EQ(calls, c.calls);
        // errno has a meaning only after a failure, so successful cases leave it unchecked.
        if (c.last < 0) {
            EXPECT_EQ(errno, c.last_errno);
        }
    }
}

// Shared with a signal handler, which may portably write only an object of this type; volatile
// makes the test read the current value.
volatile sig_atomic_t g_alarms = 0;

void count_alarm(int)
{
    g_alarms = g_alarms + 1;
}

TEST(FdIo, WriteFullyWritesEverythingOrSaysWhyNot)
{
    // A pipe drained slowly while a timer without SA_RESTART keeps
    // interrupting the writer: writes come back short or with EINTR, and
    // every byte must still arrive, in order.
    std::string text(1 << 20, '\0');
    // The 26-letter cycle does not divide the usual block sizes, so a lost or repeated block
    // shifts the text: 4096 bytes is 157 cycles and 14 letters. The text is 1 MiB, far more than a
    // pipe holds by default, so the writer has to wait for the reader.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    // The child closes its copy of the write end, or it would never see end of file. It takes at
    // most 4096 bytes at a time, so at least 256 reads with a pause after each keep the writer
    // busy for many timer ticks. It leaves by _exit, which skips the exit handlers inherited from
    // the test process.
    if (reader == 0) {
        ::close(fds[1]);
        char buf[4096];
        std::string all;
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            all.append(buf, static_cast<std::size_t>(n));
            ::usleep(200);
        }
        ::_exit(all == text ? 0 : 1);
    }
    ::close(fds[0]);
    struct sigaction alarm_action {};
    // With sigaction, a handler set without SA_RESTART lets a blocked write return early instead
    // of being resumed by the kernel.
    alarm_action.sa_handler = count_alarm;  // no SA_RESTART
    struct sigaction old_action {};
    ASSERT_EQ(::sigaction(SIGALRM, &alarm_action, &old_action), 0);
    // First signal after 1000 microseconds, then one every 1000 more.
    itimerval every_ms{{0, 1000}, {0, 1000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    g_alarms = 0;
    // The result is kept and checked only after the clean-up, so that a failure cannot leave the
    // timer running.
    const bool written = ts::write_fully(fds[1], text.data(), text.size());
    // The timer stops before the old handler returns, because the default action of SIGALRM ends
    // the process.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_action, nullptr);
    ::close(fds[1]);
    EXPECT_TRUE(written);
    EXPECT_GT(g_alarms, 0) << "the writer was interrupted";
    int status = -1;
    // The write end is closed by now, so the child reaches end of file and this wait ends.
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw every byte";

    // A full non-blocking pipe is not waited for: the write fails with its
    // error.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    errno = 0;
    // Nobody reads this pipe, so it takes what fits and then gives EAGAIN. Having written part of
    // the text still counts as failure.
    EXPECT_FALSE(ts::write_fully(fds[1], text.data(), text.size()));
    EXPECT_EQ(errno, EAGAIN);
    ::close(fds[0]);
    ::close(fds[1]);

    // The descriptor is invalid on purpose: with zero bytes the call must succeed anyway, and a
    // single byte brings out EBADF.
    EXPECT_TRUE(ts::write_fully(-1, "", 0)) << "nothing to write is no failure";
    EXPECT_FALSE(ts::write_fully(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
}

TEST(FdIo, ReadLineStopsAtLineFeedNulOrTheBuffer)
{
    struct Case {
        std::string content;
        std::size_t buflen;
        // A line longer than the buffer comes in pieces: "abcdef\n" with a buflen of 4 gives
        // "abcd", then "ef\n". A NUL ends a read like a line feed and is itself returned, so
        // "x\0y" gives two bytes, then one.
        std::vector<std::string> reads;  // what each call returns, until 0
    } cases[] = {
        {"ab\ncd", 64, {"ab\n", "cd"}},
        {"abcdef\n", 4, {"abcd", "ef\n"}},
        {std::string("x\0y", 3), 64, {std::string("x\0", 2), "y"}},
        {"", 64, {}},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The content is small enough to be queued at once, so no reader is needed yet. Closing
        // this end afterwards makes the reads finish with end of file.
        ASSERT_EQ(::write(fds[1], c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        for (const std::string &expected : c.reads) {
            char buf[65];
            // The buffer has one byte more than the largest buflen. Filled with 'z', it shows any
            // write at index buflen, even a terminating NUL.
            std::memset(buf, 'z', sizeof buf);
            int n = ts::read_line(fds[0], buf, c.buflen);
            ASSERT_EQ(n, static_cast<int>(expected.size())) << c.content;
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected);
            EXPECT_EQ(buf[c.buflen], 'z') << "nothing past buflen";
        }
        char buf[65];
        // After the listed reads the next call must report end of file as 0; the empty content
        // comes straight here.
        EXPECT_EQ(ts::read_line(fds[0], buf, c.buflen), 0) << c.content;
        // O_NONBLOCK was set before the reads, so finding it clear shows that read_line switched
        // the descriptor to blocking.
        EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "left blocking";
        ::close(fds[0]);
    }
}

}  // namespace
