// Synchronous-append opens, complete writes and receives, the shared error
// slot and the line reader, over real files, pipes and socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fd_pair.h"
#include "runtime_root.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using ts::test::common::error_text;
using ts::test::common::FdPair;
using ts::test::common::pid_record;
using ts::test::common::RuntimeRoot;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the flag from the open file itself, so it shows what a library call left behind on the
// descriptor.
bool is_nonblocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Registered first: under CTest every test runs in a fresh process.
TEST(ErrnoSlot, StartsWithNoFailureRecorded)
{
    EXPECT_EQ(g_tech_ds_errno, -1);
}

class Io : public ::testing::Test {
protected:
    // The slot is one variable for the whole process, so a failure recorded by an earlier test
    // would otherwise still be in it.
    void SetUp() override { g_tech_ds_errno = -1; }
    RuntimeRoot root_;
};

// ---- tech_ds_open -----------------------------------------------------------

TEST_F(Io, OpenIsReadWriteAppendSyncCloseOnExec)
{
    const std::string path = root_.root() + "/detail.log";
    ASSERT_TRUE(ts::test::write_file(path, "old\n"));
    const mode_t old_mask = ::umask(0);
    const std::string created = root_.root() + "/created.log";
    int fresh = tech_ds_open(created.c_str());
    ::umask(old_mask);
    ASSERT_GE(fresh, 0);
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ::close(fresh);

    int fd = tech_ds_open(path.c_str());
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_EQ(flags & O_SYNC, O_SYNC);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(tech_ds_write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(ts::test::read_file(path).value_or(""), "old\nnew\n");
}

TEST_F(Io, OpenFailureIsRecordedAndOnlyResourceErrorsReachTheSlot)
{
    // The directory is missing, and opening creates at most the file itself, so this fails with
    // ENOENT.
    const std::string path = root_.root() + "/missing/detail.log";
    EXPECT_EQ(tech_ds_open(path.c_str()), -1);
    // Still the error of the open, although a record was written in between.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(root_.messages(),
              std::vector<std::string>{pid_record(
                  "open file: " + path + " fail, err(2): " + error_text(ENOENT) + ".\r\n")});
    // A missing path is no resource failure, so the slot keeps its -1; a full device, tested
    // below, does change it.
    EXPECT_EQ(g_tech_ds_errno, -1);
    EXPECT_EQ(tech_ds_open(nullptr), -1);
}

// ---- tech_ds_write, tech_ds_write_times -------------------------------------

TEST_F(Io, WriteOfNothingOrOfBadArguments)
{
    const std::string path = root_.root() + "/out";
    int fd = tech_ds_open(path.c_str());
    ASSERT_GE(fd, 0);
    struct {
        const char *name;
        const void *buf;
        int len;
        int result;
    } const cases[] = {
        {"zero length", "abc", 0, 0},
        {"negative length: the loop has nothing to do", "abc", -3, -3},
        {"null buffer", nullptr, 5, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tech_ds_write(fd, c.buf, c.len), c.result);
        EXPECT_EQ(tech_ds_write_times(fd, c.buf, c.len, 1), c.result);
    }
    ::close(fd);
    EXPECT_EQ(ts::test::file_size(path), 0);
    EXPECT_TRUE(root_.messages().empty());
}

TEST_F(Io, WriteToAClosedDescriptorFailsWithoutRecord)
{
    int fd = tech_ds_open((root_.root() + "/out").c_str());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Fails at once with EBADF: no record for the write and nothing in the slot, unlike a full
    // device.
    EXPECT_EQ(tech_ds_write(fd, "abc", 3), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(root_.messages_with("write file fail").empty());
    EXPECT_EQ(g_tech_ds_errno, -1);
}

TEST_F(Io, WritesEverythingToAFile)
{
    const std::string path = root_.root() + "/big";
    int fd = tech_ds_open(path.c_str());
    ASSERT_GE(fd, 0);
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(tech_ds_write(fd, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    ::close(fd);
    EXPECT_EQ(ts::test::read_file(path).value_or(""), data);
}

// Writes to /dev/full fail with ENOSPC, so a full device can be tested without filling one.
TEST_F(Io, NoSpaceIsRecordedInTheSlot)
{
    using write_fn = int (*)(int, const void *, int);
    // Gives both functions one signature; the second gets a fixed times value of 3.
    const struct {
        const char *name;
        write_fn write;
    } cases[] = {
        {"tech_ds_write", [](int fd, const void *b, int n) { return tech_ds_write(fd, b, n); }},
        {"tech_ds_write_times",
         [](int fd, const void *b, int n) { return tech_ds_write_times(fd, b, n, 3); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A root of its own and a cleared slot for each function, so the second cannot pass on
        // what the first recorded.
        RuntimeRoot root;
        g_tech_ds_errno = -1;
        int fd = tech_ds_open("/dev/full");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.write(fd, "abc", 3), -1);
        EXPECT_EQ(errno, ENOSPC) << "errno is still the write's";
        EXPECT_EQ(g_tech_ds_errno, ENOSPC);
        EXPECT_EQ(root.messages(),
                  std::vector<std::string>{
                      pid_record("write file fail, err(28): " + error_text(ENOSPC) + ".\r\n")});
        ::close(fd);
    }
}

// The writer fills the pipe and blocks, the reader thread interrupts it with a signal and then
// drains the pipe. The call must record the short write, carry on with the rest and return the
// full length.
TEST_F(Io, PartialWriteIsRecordedAndCompleted)
{
    // A blocking write to a full pipe that a signal interrupts returns what
    // it had written: exactly the pipe's capacity.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Here the read end is first. The object is there to close both ends; the test goes on using
    // p.
    FdPair pipe_ends(p[0], p[1]);
    const int capacity = ::fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    struct sigaction wake {
    }, old{};
    // The handler does nothing but has to exist, as SIGUSR1 would otherwise end the process.
    wake.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &wake, &old), 0);  // no SA_RESTART

    // Four times the capacity, so the first write cannot finish. The pattern repeats every 251
    // bytes, which does not divide a page, so a lost or repeated page shows.
    std::string data(static_cast<std::size_t>(capacity) * 4, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        int queued = 0;
        // Waits until the pipe holds its full capacity, when the writer has no room left. It gives
        // up after 5000 tries of a millisecond, so a failure cannot hang the test here.
        for (int i = 0; i < 5000 && queued < capacity; ++i) {
            std::this_thread::sleep_for(1ms);
            ::ioctl(p[0], FIONREAD, &queued);
        }
        ::pthread_kill(writer, SIGUSR1);
        // Gives the interrupted write time to return before anything is read. Room made too early
        // could let that write take more bytes, and the recorded count would differ.
        std::this_thread::sleep_for(50ms);
        char chunk[65536];
        // Counts the bytes instead of waiting for the end of the pipe, because the write end stays
        // open.
        while (received.size() < data.size()) {
            ssize_t n = ::read(p[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const int result = tech_ds_write(p[1], data.data(), static_cast<int>(data.size()));
    // The thread must be finished before received is read here.
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_TRUE(received == data);
    // For a pipe of 65536 bytes the record reads ret 65536 len 262144. There is just one, so the
    // rest went through without another short write.
    EXPECT_EQ(root_.messages_with("write err"),
              std::vector<std::string>{"tech-ds-lib: write err ret " + std::to_string(capacity) +
                                       " len " + std::to_string(data.size()) + ".\r\n"});
}

TEST_F(Io, BusySocketWithASmallBudget)
{
    // times 0: no pause at all; times 1 (the non-blocking send): one pause of
    // a second. Either way one record, when the budget is spent, and -1.
    struct {
        // Also selects the call: 1 goes through tech_ds_sock_send_nbk, 0 calls tech_ds_write_times
        // directly.
        int times;
        double min_s, max_s;
    } const cases[] = {{0, 0.0, 0.5}, {1, 0.95, 2.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.times);
        RuntimeRoot root;
        // Nobody reads the second end, so the socket stays full however long the call tries.
        FdPair sockets = FdPair::full_socket_pair();
        const char payload[1000] = {};
        const auto start = std::chrono::steady_clock::now();
        const int result = c.times == 1
                               ? tech_ds_sock_send_nbk(sockets.first(), payload, sizeof payload)
                               : tech_ds_write_times(sockets.first(), payload, sizeof payload, 0);
        const double elapsed = seconds_since(start);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_GE(elapsed, c.min_s);
        EXPECT_LT(elapsed, c.max_s);
        EXPECT_EQ(root.messages(),
                  std::vector<std::string>{
                      pid_record("write file fail, err(11): " + error_text(EAGAIN) + ".\r\n")});
        // A busy socket is recorded in the log but is not a resource failure for the slot.
        EXPECT_EQ(g_tech_ds_errno, -1);
    }
}

TEST(IoSignals, WritesToAGonePeerFailWithoutSigpipe)
{
    // In a child with the default SIGPIPE disposition: a raised SIGPIPE would
    // end it, and the test with it.
    ts::test::run_in_child([] {
        RuntimeRoot root;
        ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);

        FdPair sockets = FdPair::socket_pair();
        sockets.close_second();
        EXPECT_EQ(tech_ds_sock_send(sockets.first(), "abc", 3), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(tech_ds_sock_send_nbk(sockets.first(), "abc", 3), -1);
        EXPECT_EQ(errno, EPIPE);

        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[0]);
        EXPECT_EQ(tech_ds_write(p[1], "abc", 3), -1);
        EXPECT_EQ(errno, EPIPE);
        sigset_t pending;
        ASSERT_EQ(::sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left behind";
        ::close(p[1]);

        EXPECT_TRUE(root.messages().empty()) << "a gone peer is not a resource failure";
        EXPECT_EQ(g_tech_ds_errno, -1);
    });
}

TEST(IoSignals, ASigpipePendingBeforeTheWriteStaysPending)
{
    ts::test::run_in_child([] {
        RuntimeRoot root;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr), 0);
        ASSERT_EQ(::raise(SIGPIPE), 0);

        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[0]);
        EXPECT_EQ(tech_ds_write(p[1], "abc", 3), -1);
        ::close(p[1]);
        sigset_t pending;
        ASSERT_EQ(::sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 1) << "the caller's own signal is not taken";
        sigset_t still_blocked;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &still_blocked), 0);
        EXPECT_EQ(sigismember(&still_blocked, SIGPIPE), 1) << "the caller's mask is given back";
        const timespec no_wait{0, 0};
        EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
    });
}

// ---- tech_ds_sock_recv ------------------------------------------------------

TEST_F(Io, ReceiveOfAWholePiece)
{
    FdPair sockets = FdPair::socket_pair();
    // All 8 bytes are queued before the receive, so it has no reason to wait.
    ASSERT_EQ(::send(sockets.second(), "abcdefgh", 8, 0), 8);
    char buf[8];
    EXPECT_EQ(tech_ds_sock_recv(sockets.first(), buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    // The pair was made blocking; the receive switches its descriptor to non-blocking and leaves
    // it so.
    EXPECT_TRUE(is_nonblocking(sockets.first()));
    EXPECT_TRUE(root_.messages().empty());
}

TEST_F(Io, ReceiveEndsAtOnceWithoutAPause)
{
    const std::string file = root_.root() + "/not-a-socket";
    ASSERT_TRUE(ts::test::write_file(file, "abcdefgh"));
    int plain = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    FdPair closing = FdPair::socket_pair();
    ASSERT_EQ(::send(closing.second(), "abc", 3, 0), 3);
    closing.close_second();
    FdPair quiet = FdPair::socket_pair();

    struct {
        const char *name;
        int fd;
        bool null_buffer;
        int len;
        int result;
    } const cases[] = {
        {"peer sends 3 of 8 and closes", closing.first(), false, 8, 0},
        {"not a socket", plain, false, 8, -1},
        {"zero length", quiet.first(), false, 0, 0},
        {"null buffer", quiet.first(), true, 8, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[8];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tech_ds_sock_recv(c.fd, c.null_buffer ? nullptr : buf, c.len), c.result);
        EXPECT_LT(seconds_since(start), 0.5);
    }
    EXPECT_TRUE(is_nonblocking(quiet.first()));
    EXPECT_TRUE(root_.messages().empty());
    ::close(plain);
}

// ---- tech_ds_read_line ------------------------------------------------------

struct ReadLineCase {
    const char *name;
    // A string and not a char pointer, because one input has a NUL inside that must reach the
    // pipe.
    std::string input;
    std::size_t buflen;
    // Each call's result and the bytes it leaves in the first buflen bytes.
    std::vector<std::pair<int, std::string>> calls;
};

// A line keeps its end character, be it a line feed or a NUL. A full buffer also ends a call, and
// the next one goes on from there: "abcdef\n" with 4 bytes gives "abcd", then "ef\n".
TEST(ReadLine, LineByLine)
{
    const ReadLineCase cases[] = {
        {"two lines, the last without a line feed",
         "ab\ncd",
         16,
         {{3, "ab\n"}, {2, "cd"}, {0, ""}}},
        {"a line longer than the buffer", "abcdef\n", 4, {{4, "abcd"}, {3, "ef\n"}, {0, ""}}},
        {"a NUL ends a line",
         std::string("a\0b", 3),
         8,
         {{2, std::string("a\0", 2)}, {1, "b"}, {0, ""}}},
        {"empty lines", "\n\n", 8, {{1, "\n"}, {1, "\n"}, {0, ""}}},
        {"nothing at all", "", 8, {{0, ""}}},
        {"buffer of one byte", "xy", 1, {{1, "x"}, {1, "y"}, {0, ""}}},
    };
    for (const ReadLineCase &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        // Made non-blocking on purpose, so the check after the calls shows that the reader clears
        // the flag.
        ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        // The whole input is in the pipe and the write end closed before the first read, so the
        // last call meets the end and returns 0.
        ASSERT_EQ(::write(p[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        ::close(p[1]);
        for (const auto &[result, bytes] : c.calls) {
            // Eight more bytes than the call is told about, to catch a write past the end. The 'z'
            // filling also shows whether the unused part is really zeroed.
            std::vector<char> buf(c.buflen + 8, 'z');
            EXPECT_EQ(tech_ds_read_line(p[0], buf.data(), c.buflen), result);
            // "ab\n" in 16 bytes is followed by 13 zeros, but "abcd" in 4 by none. A full buffer
            // is therefore not a C string, and callers must go by the result.
            std::string expected = bytes + std::string(c.buflen - bytes.size(), '\0');
            EXPECT_EQ(std::string(buf.data(), c.buflen), expected)
                << "zero-filled, no terminator added";
            EXPECT_EQ(std::string(buf.data() + c.buflen, 8), std::string(8, 'z'))
                << "nothing past buflen";
        }
        EXPECT_FALSE(is_nonblocking(p[0])) << "left blocking";
        ::close(p[0]);
    }
}

// The refused calls come before the good one on the same pipe, so its result also proves that none
// of them consumed a byte.
TEST(ReadLine, ErrorsAndEmptyBuffers)
{
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::write(p[1], "ab\n", 3), 3);
    char buf[8];
    EXPECT_EQ(tech_ds_read_line(p[0], buf, 0), 0) << "buflen 0 reads nothing";
    EXPECT_EQ(tech_ds_read_line(p[0], nullptr, 8), -1);
    EXPECT_EQ(tech_ds_read_line(p[1], buf, sizeof buf), -1) << "the write end cannot be read";
    EXPECT_EQ(tech_ds_read_line(p[0], buf, sizeof buf), 3) << "the line is still all there";
    ::close(p[0]);
    ::close(p[1]);
    // A closed descriptor gives -1, which keeps it apart from the 0 of an input that has ended.
    EXPECT_EQ(tech_ds_read_line(p[0], buf, sizeof buf), -1);
}

}  // namespace
