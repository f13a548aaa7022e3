// The retry budgets as time: a socket or pipe that is full (or empty) is
// waited for, the call goes on as soon as the peer drains (or sends), and
// only a whole second of waiting is a pause: eleven of them, or `times`,
// before a busy or quiet descriptor is given up. These tests wait for real;
// CTest runs them side by side. Their bounds only tell "long before the
// second" from "after it", loosely enough for a loaded machine.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fd_pair.h"
#include "runtime_root.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__)
constexpr bool k_thread_sanitizer = true;
#elif defined(__has_feature)
constexpr bool k_thread_sanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool k_thread_sanitizer = false;
#endif
using ts::test::common::error_text;
using ts::test::common::FdPair;
using ts::test::common::pid_record;
using ts::test::common::RuntimeRoot;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The records of one pause each, count 0 to 10.
std::vector<std::string> pause_records(const std::string &what)
{
    constexpr int k_pauses = 11;
    std::vector<std::string> out;
    out.reserve(k_pauses);
    for (int count = 0; count < k_pauses; ++count)
        out.push_back(pid_record(what + " file fail, err(11): " + error_text(EAGAIN) +
                                 ",count: " + std::to_string(count) + ".\r\n"));
    return out;
}

// The one record of tech_ds_write_times when its budget is spent.
std::string spent_record(int err)
{
    return pid_record("write file fail, err(" + std::to_string(err) + "): " + error_text(err) +
                      ".\r\n");
}

std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('a' + i * 7 % 26);
    return data;
}

// Reads fd on a thread of its own: after `delay`, pieces of at most `piece`
// bytes, `gap` apart, until `total` bytes have come or the writer's end has
// been closed. Joined by bytes(), or when it is destroyed.
class SlowReader {
public:
    SlowReader(int fd, std::size_t total, milliseconds delay, std::size_t piece, milliseconds gap)
        : thread_([=, this] { run(fd, total, delay, piece, gap); })
    {
    }

    const std::string &bytes()
    {
        if (thread_.joinable())
            thread_.join();
        return got_;
    }

private:
    void run(int fd, std::size_t total, milliseconds delay, std::size_t piece, milliseconds gap)
    {
        std::this_thread::sleep_for(delay);
        std::vector<char> chunk(piece);
        while (got_.size() < total) {
            ssize_t n = ::read(fd, chunk.data(), std::min(piece, total - got_.size()));
            if (n <= 0)
                return;
            got_.append(chunk.data(), static_cast<std::size_t>(n));
            if (gap.count() > 0)
                std::this_thread::sleep_for(gap);
        }
    }

    std::string got_;
    std::jthread thread_;
};

// Runs body once `delay` has passed, on a thread joined at the end of scope.
std::jthread after(milliseconds delay, std::function<void()> body)
{
    return std::jthread([delay, body = std::move(body)] {
        std::this_thread::sleep_for(delay);
        body();
    });
}

// ---- the whole budget spent -------------------------------------------------

TEST(RetryBudget, QuietSocketIsGivenUpAfterElevenPauses)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::socket_pair();
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_sock_recv(sockets.first(), buf, sizeof buf), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 10.9);
    EXPECT_LT(elapsed, 14.0);
    EXPECT_EQ(root.messages(), pause_records("recv"));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "zero-filled";
}

TEST(RetryBudget, FullSocketIsGivenUpAfterElevenPauses)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::full_socket_pair();
    const char payload[1000] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_write(sockets.first(), payload, sizeof payload), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 10.9);
    EXPECT_LT(elapsed, 14.0);
    EXPECT_EQ(root.messages(), pause_records("write")) << "one record a pause, none at the end";
    EXPECT_EQ(g_tech_ds_errno, -1);
}

// ---- peers that keep up -----------------------------------------------------

TEST(RetryBudget, WriterGoesOnAsSoonAsTheReaderDrains)
{
    // Each payload is several times what the descriptor holds, so the call
    // meets a full descriptor again after every piece it gets rid of: with
    // a budget of one pause, a call that counted those would lose the text.
    enum class Via { write, write_times_1, send_nbk };
    struct {
        const char *name;
        bool pipe;
        Via via;
        std::size_t size, piece;
        milliseconds gap;
    } const cases[] = {
        {"socket, drained at once after 50 ms", false, Via::write, 64 << 10, 4096, 0ms},
        {"socket, times 1, drained at once after 50 ms", false, Via::send_nbk, 64 << 10, 4096, 0ms},
        {"socket, times 1, 8 KiB every 50 ms", false, Via::send_nbk, 24 << 10, 8192, 50ms},
        {"pipe, drained at once after 50 ms", true, Via::write, 64 << 10, 4096, 0ms},
        {"pipe, times 1, 4 KiB every 25 ms", true, Via::write_times_1, 16 << 10, 4096, 25ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRoot root;
        FdPair ends = c.pipe ? FdPair::small_pipe() : FdPair::small_socket_pair();
        const std::string data = pattern(c.size);
        const int len = static_cast<int>(data.size());
        SlowReader reader(ends.second(), data.size(), 50ms, c.piece, c.gap);
        const auto start = std::chrono::steady_clock::now();
        const int result = c.via == Via::write ? tech_ds_write(ends.first(), data.data(), len)
                           : c.via == Via::send_nbk
                               ? tech_ds_sock_send_nbk(ends.first(), data.data(), len)
                               : tech_ds_write_times(ends.first(), data.data(), len, 1);
        const double elapsed = seconds_since(start);
        ends.close_first();  // the reader sees the end, whatever the call left unsent
        EXPECT_EQ(result, len);
        EXPECT_TRUE(reader.bytes() == data) << "every byte, in order";
        EXPECT_LT(elapsed, 0.8) << "long before a pause of a second would end";
        EXPECT_TRUE(root.messages_with("write file fail").empty());
    }
}

TEST(RetryBudget, ReceiverGoesOnAsSoonAsThePeerSends)
{
    const struct {
        const char *name;
        std::vector<std::string> pieces;  // the first sent at once, the rest 50 ms apart
    } cases[] = {
        {"3 bytes, the other 5 after 50 ms", {"abc", "defgh"}},
        {"one byte at a time", {"a", "b", "c", "d", "e", "f", "g", "h"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRoot root;
        FdPair sockets = FdPair::socket_pair();
        std::jthread peer([&] {
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(50ms);
                ::send(sockets.second(), c.pieces[i].data(), c.pieces[i].size(), 0);
            }
        });
        char buf[8];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tech_ds_sock_recv(sockets.first(), buf, sizeof buf), 8);
        EXPECT_LT(seconds_since(start), 0.8);
        EXPECT_EQ(std::string(buf, 8), "abcdefgh");
        EXPECT_TRUE(root.messages().empty());
    }
}

TEST(RetryBudget, OnlyAWholeSecondOfWaitingIsAPause)
{
    // The peer drains (or sends the rest) after 1.5 s: the first second of
    // waiting is a pause with its record and count, readiness within the
    // second one is not. A budget of one pause is spent by then, and the
    // call ends after its second with the one record of the budget's end.
    struct Case {
        const char *name;
        std::function<int(int fd)> call;  // on the first end
        bool receive;                     // the peer sends, instead of reading
        int result;
        double min_s, max_s;
        std::vector<std::string> records;
    };
    const char payload[1000] = {};
    char buf[8];
    const Case cases[] = {
        {"tech_ds_write",
         [&](int fd) { return tech_ds_write(fd, payload, sizeof payload); },
         false,
         1000,
         1.4,
         2.5,
         {pause_records("write")[0]}},
        {"tech_ds_write_times 2",
         [&](int fd) { return tech_ds_write_times(fd, payload, sizeof payload, 2); },
         false,
         1000,
         1.4,
         2.5,
         {}},
        {"tech_ds_sock_send_nbk: times 1",
         [&](int fd) { return tech_ds_sock_send_nbk(fd, payload, sizeof payload); },
         false,
         -1,
         0.95,
         1.4,
         {spent_record(EAGAIN)}},
        {"tech_ds_sock_recv",
         [&](int fd) { return tech_ds_sock_recv(fd, buf, sizeof buf); },
         true,
         8,
         1.4,
         2.5,
         {pause_records("recv")[0]}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRoot root;
        FdPair sockets = c.receive ? FdPair::socket_pair() : FdPair::full_socket_pair();
        if (c.receive) {
            ASSERT_EQ(::send(sockets.second(), "abc", 3, 0), 3);
        }
        std::jthread peer = after(1500ms, [&] {
            if (c.receive) {
                ::send(sockets.second(), "defgh", 5, 0);
                return;
            }
            char chunk[65536];
            while (::recv(sockets.second(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const int result = c.call(sockets.first());
        const int err = errno;
        const double elapsed = seconds_since(start);
        EXPECT_EQ(result, c.result);
        if (result < 0) {
            EXPECT_EQ(err, EAGAIN);
        }
        EXPECT_GE(elapsed, c.min_s);
        EXPECT_LT(elapsed, c.max_s);
        EXPECT_EQ(root.messages_with("file fail"), c.records);
        if (c.receive && result == 8) {
            EXPECT_EQ(std::string(buf, 8), "abcdefgh");
        }
    }
}

// ---- peers that go away, descriptors that go away ---------------------------

// What ends a wait, and on which descriptor.
enum class Kind { socket_write, socket_send_nbk, pipe_write, socket_recv };

int call_on(Kind kind, int fd)
{
    static const std::string data = pattern(64 << 10);
    const int len = static_cast<int>(data.size());
    char buf[8];
    switch (kind) {
    case Kind::socket_write:
    case Kind::pipe_write:
        return tech_ds_write(fd, data.data(), len);
    case Kind::socket_send_nbk:
        return tech_ds_sock_send_nbk(fd, data.data(), len);
    case Kind::socket_recv:
        return tech_ds_sock_recv(fd, buf, sizeof buf);
    }
    return 0;
}

FdPair ends_for(Kind kind)
{
    switch (kind) {
    case Kind::pipe_write:
        return FdPair::small_pipe();
    case Kind::socket_recv:
        return FdPair::socket_pair();
    default:
        return FdPair::full_socket_pair();
    }
}

TEST(RetryBudget, PeerThatClosesDuringTheWaitEndsItAtOnce)
{
    // In a child with the default SIGPIPE disposition: a raised SIGPIPE
    // would end it, and the test with it.
    ts::test::run_in_child([] {
        ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
        const struct {
            const char *name;
            Kind kind;
            int result, err;
        } cases[] = {
            {"tech_ds_write, socket", Kind::socket_write, -1, EPIPE},
            {"tech_ds_sock_send_nbk, socket", Kind::socket_send_nbk, -1, EPIPE},
            {"tech_ds_write, pipe", Kind::pipe_write, -1, EPIPE},
            {"tech_ds_sock_recv, socket", Kind::socket_recv, 0, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            RuntimeRoot root;
            FdPair ends = ends_for(c.kind);
            std::jthread peer = after(100ms, [&] { ends.close_second(); });
            const auto start = std::chrono::steady_clock::now();
            errno = 0;
            EXPECT_EQ(call_on(c.kind, ends.first()), c.result);
            if (c.result < 0) {
                EXPECT_EQ(errno, c.err);
            }
            EXPECT_LT(seconds_since(start), 0.8);
            EXPECT_TRUE(root.messages_with("file fail").empty()) << "no pause, no resource failure";
        }
        sigset_t pending;
        ASSERT_EQ(::sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    });
}

TEST(RetryBudget, DescriptorClosedUnderTheWaitEndsTheCallWithinTheBudget)
{
    // Another thread closes the descriptor that the call waits on (a second
    // descriptor of the same socket or pipe, so that the peer sees nothing).
    // The wait need not notice before its second runs out, but the next
    // attempt fails for good: never the eleven seconds of a busy peer.
    if (k_thread_sanitizer)
        GTEST_SKIP() << "the close races the call on purpose, which ThreadSanitizer reports";
    const struct {
        const char *name;
        Kind kind;
        const char *what;  // the record of a pause, if the wait took one
    } cases[] = {
        {"tech_ds_write, socket", Kind::socket_write, "write"},
        {"tech_ds_sock_send_nbk, socket", Kind::socket_send_nbk, nullptr},
        {"tech_ds_write, pipe", Kind::pipe_write, "write"},
        {"tech_ds_sock_recv, socket", Kind::socket_recv, "recv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRoot root;
        FdPair ends = ends_for(c.kind);
        const int fd = ::dup(ends.first());
        ASSERT_GE(fd, 0);
        std::jthread closer = after(100ms, [fd] { ::close(fd); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(call_on(c.kind, fd), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_LT(seconds_since(start), 2.5);
        const std::vector<std::string> records = root.messages_with("file fail");
        if (c.what != nullptr && !records.empty()) {
            EXPECT_EQ(records, std::vector<std::string>{pause_records(c.what)[0]});
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

}  // namespace
