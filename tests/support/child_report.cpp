/*
 * Carries GoogleTest results from a forked child to its parent over a file descriptor. In the
 * child, run_and_report intercepts what body records, packs each result into one string and writes
 * it when body is done. In the parent, read_all gathers the bytes until end of file or the
 * deadline, then unpacks them into parts and a skip message. The queries and replay() work on what
 * read_all stored, so it has to run first.
 */
#include "child_report.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/fd_io.h"

namespace ts::test {
namespace {

// One report: type, line, then the file and the message, each as a 32-bit
// length and its bytes.
void put_u32(std::string &out, std::uint32_t v)
{
    // Host byte order is enough, as a fork shares it. File "a.cc" with message "boom" takes 24
    // bytes: four numbers of 4 and two texts of 4.
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

bool get_u32(const std::string &in, std::size_t &at, std::uint32_t &v)
{
    // at never passes in.size(), so the unsigned subtraction cannot wrap.
    if (in.size() - at < sizeof v)
        return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

bool get_text(const std::string &in, std::size_t &at, std::string &text)
{
    std::uint32_t n = 0;
    if (!get_u32(in, at, n) || in.size() - at < n)
        return false;
    text.assign(in, at, n);
    at += n;
    return true;
}

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int run_and_report(int fd, const std::function<void()> &body)
{
    testing::TestPartResultArray results;
    {
        // Both scopes: a reporter that the parent installed for its own
        // thread before the fork would otherwise swallow the child's results.
        testing::ScopedFakeTestPartResultReporter other_threads(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        testing::ScopedFakeTestPartResultReporter this_thread(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // Caught while the reporters are in place, so that an exception becomes one more result to
        // send.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in the child: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in the child";
        }
    }
    std::string out;
    int code = 0;
    for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult &part = results.GetTestPartResult(i);
        if (part.failed())
            code = 1;
        put_u32(out, static_cast<std::uint32_t>(part.type()));
        put_u32(out, static_cast<std::uint32_t>(part.line_number()));
        std::string file = part.file_name() != nullptr ? part.file_name() : "";
        std::string message = part.message() != nullptr ? part.message() : "";
        put_u32(out, static_cast<std::uint32_t>(file.size()));
        out += file;
        put_u32(out, static_cast<std::uint32_t>(message.size()));
        out += message;
    }
    // A report that could not be written fails the child even when body passed.
    return ts::write_fully(fd, out.data(), out.size()) ? code : 1;
}

void ChildReports::read_all(int fd, int timeout_s)
{
    std::string in;
    // One deadline covers the whole read; data arriving does not extend it.
    const double deadline = now_s() + timeout_s;
    char buf[4096];
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0) {
            timed_out_ = true;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        // Rounded up: with 0.4 ms left the cast gives 0, and the added 1 makes poll wait instead
        // of spinning.
        int r = ts::retry_eintr([&] { return ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1); });
        if (r == 0)
            continue;
        ssize_t n = ts::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    for (;;) {
        std::uint32_t type = 0, line = 0;
        Part part;
        // A record cut short, as after a timeout, is dropped; the complete ones before it are
        // kept.
        if (!get_u32(in, at, type) || !get_u32(in, at, line) || !get_text(in, at, part.file) ||
            !get_text(in, at, part.message))
            break;
        part.type = static_cast<int>(type);
        // A line of -1 travels as 4294967295 and turns back into -1 here.
        part.line = static_cast<int>(line);
        // skipped() tests for a non-empty message, hence the substitute text. With several skips
        // the last one stays.
        if (part.type == testing::TestPartResult::kSkip)
            skip_message_ = part.message.empty() ? "skipped in the child" : part.message;
        else
            parts_.push_back(part);
    }
}

void ChildReports::replay() const
{
    for (const Part &part : parts_) {
        if (part.type == testing::TestPartResult::kSuccess)
            continue;
        // Fatal failures are replayed as non-fatal ones too, so the loop reaches every part.
        ADD_FAILURE_AT(part.file.empty() ? "(child)" : part.file.c_str(), part.line)
            << "[in the forked child] " << part.message;
    }
}

bool ChildReports::any_failure() const
{
    for (const Part &part : parts_)
        if (part.type == testing::TestPartResult::kNonFatalFailure ||
            part.type == testing::TestPartResult::kFatalFailure)
            return true;
    return false;
}

}  // namespace ts::test
