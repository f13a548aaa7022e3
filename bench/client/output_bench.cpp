// Output throughput during a basic event: 600 000 100-character lines a run
// through tech_module_msg_output, against the same work by hand (vsnprintf
// of the same lines into a 4096-byte buffer, one blocking send of header and
// text per full buffer) and against fprintf of the same lines through stdio.
// A third line adds to the hand-written side the one system call the
// library's non-blocking send makes per message (reading the descriptor's
// status flags), to show what is left beyond it.
// Every side writes to a Unix stream socket made as the module socket is;
// the service process reads everything as fast as it can on its own
// processor, and each run ends when it has read the run's last byte (or,
// for a side that gave text up, when nothing more comes). The module
// formats faster than the service reads, so the socket fills now and then.
// Each side also reports its longest single output call of any run: the
// longest time the module's event loop was held by one line. Heap
// allocations made while the library's output runs are counted (none are
// expected).
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "service_link.h"
#include "side_by_side.h"
#include "stream_io.h"

// Every allocation of the process goes through these while the benchmark
// runs; the library's output path is counted.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *ptr, std::size_t size);
extern "C" void __libc_free(void *ptr);

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void note_allocation()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void *malloc(std::size_t size)
{
    note_allocation();
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    note_allocation();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, std::size_t size)
{
    note_allocation();
    return __libc_realloc(ptr, size);
}

extern "C" void free(void *ptr)
{
    __libc_free(ptr);
}

namespace {

using ts::bench::client::ServiceLink;

constexpr std::size_t k_lines = 600000;  // a run: 60 000 000 characters
constexpr int k_rounds = 11;
constexpr std::size_t k_line_len = 100;
constexpr std::size_t k_buffer = 4096;
constexpr std::size_t k_header = sizeof(tech_mdl_comm_msg_header_t);
// "line NNNNNN: " + filler + "\n" is 100 characters.
constexpr char k_format[] = "line %06zu: %s\n";
const std::string k_filler(k_line_len - 14, '=');

bool g_event_seen = false;

int on_event(TECH_EVENT, void *)
{
    g_event_seen = true;
    return 0;
}

std::uint32_t monotonic_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}

void send_all(int fd, const char *buf, std::size_t len)
{
    if (!ts::bench::send_full(fd, buf, len)) {
        std::perror("raw send");
        std::exit(1);
    }
}

// The hand-written module: lines formatted straight into the message,
// which goes out whenever the next line no longer fits. With read_flags,
// each send is preceded by fcntl(F_GETFL), as in the library.
class RawOutput {
public:
    RawOutput(int fd, bool read_flags) : fd_(fd), read_flags_(read_flags) {}

    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        std::va_list args;
        va_start(args, fmt);
        std::size_t room = k_buffer - len_;
        int n = std::vsnprintf(message_ + k_header + len_, room + 1, fmt, args);
        va_end(args);
        if (n < 0)
            return;
        if (static_cast<std::size_t>(n) > room) {
            flush();
            va_start(args, fmt);
            n = std::vsnprintf(message_ + k_header, k_buffer + 1, fmt, args);
            va_end(args);
        }
        len_ += static_cast<std::size_t>(n);
    }

    void flush()
    {
        if (len_ == 0)
            return;
        tech_mdl_comm_msg_header_t header{TECH_E_BASIC, static_cast<std::int32_t>(len_)};
        std::memcpy(message_, &header, sizeof header);
        if (read_flags_)
            ::fcntl(fd_, F_GETFL);
        send_all(fd_, message_, k_header + len_);
        len_ = 0;
    }

private:
    int fd_;
    bool read_flags_;
    std::size_t len_ = 0;
    char message_[k_header + k_buffer + 1] = {};
};

// The longest time between the ends of two output calls of one side, over
// all of its runs. A clock read per line costs every side the same.
class LongestCall {
public:
    void start() { last_ns_ = ts::bench::now_ns(); }
    void lap()
    {
        const double now = ts::bench::now_ns();
        longest_ns_ = std::max(longest_ns_, now - last_ns_);
        last_ns_ = now;
    }
    double ms() const { return longest_ns_ / 1e6; }

private:
    double last_ns_ = 0;
    double longest_ns_ = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    const ts::bench::client::Cpus cpus = ts::bench::client::parse_cpus(argc, argv);
    kx_thread_master *master = kx_thread_master_create();
    if (master == nullptr)
        return 1;
    ServiceLink link(master, cpus);

    // The module's current event: a basic event from the service.
    std::strcpy(g_tech_mdl_name, "bench/output");
    g_tech_module_hb = on_event;
    link.send_event(ServiceLink::library, TECH_E_BASIC);
    link.wait();
    while (!g_event_seen)
        if (kx_thread_run_once(master, 1000) < 0)
            return 1;

    const std::uint64_t text = k_lines * k_line_len;
    long library_calls = 0;
    LongestCall library_longest, raw_longest, floor_longest, stdio_longest;
    // Bytes that a side's runs did not deliver.
    std::uint64_t library_lost = 0, raw_lost = 0, floor_lost = 0, stdio_lost = 0;
    auto library = [&](std::size_t lines) {
        link.expect_bytes(ServiceLink::library, text + k_header * ceil_div(text, k_buffer));
        g_detail_start_sec = monotonic_seconds();  // the window stays open
        g_counting = true;
        library_longest.start();
        for (std::size_t i = 0; i < lines; ++i) {
            tech_module_msg_output(k_format, i, k_filler.c_str());
            library_longest.lap();
        }
        tech_module_msg_output_deal();
        library_longest.lap();
        g_counting = false;
        library_calls += static_cast<long>(lines) + 1;
        library_lost += link.wait();
    };
    const std::uint64_t lines_per_message = k_buffer / k_line_len;
    auto raw = [&](bool read_flags, LongestCall &longest, std::uint64_t &lost) {
        return [&, read_flags](std::size_t lines) {
            RawOutput out(link.raw_fd(), read_flags);
            link.expect_bytes(ServiceLink::raw,
                              text + k_header * ceil_div(lines, lines_per_message));
            longest.start();
            for (std::size_t i = 0; i < lines; ++i) {
                out.print(k_format, i, k_filler.c_str());
                longest.lap();
            }
            out.flush();
            longest.lap();
            lost += link.wait();
        };
    };
    std::FILE *stream = ::fdopen(::dup(link.stdio_fd()), "w");
    if (stream == nullptr)
        return 1;
    auto stdio = [&](std::size_t lines) {
        link.expect_bytes(ServiceLink::stdio, text);
        stdio_longest.start();
        for (std::size_t i = 0; i < lines; ++i) {
            std::fprintf(stream, k_format, i, k_filler.c_str());
            stdio_longest.lap();
        }
        std::fflush(stream);
        stdio_longest.lap();
        stdio_lost += link.wait();
    };

    const ts::bench::Comparison vs_raw =
        ts::bench::side_by_side(k_lines, k_rounds, library, raw(false, raw_longest, raw_lost));
    const ts::bench::Comparison vs_floor =
        ts::bench::side_by_side(k_lines, k_rounds, library, raw(true, floor_longest, floor_lost));
    const ts::bench::Comparison vs_stdio =
        ts::bench::side_by_side(k_lines, k_rounds, library, stdio);
    std::fclose(stream);

    const char *tmp = std::getenv("TMPDIR");
    const std::string log = ts::bench::read_text(std::string(tmp != nullptr ? tmp : "/tmp") +
                                                 "/mng/tech_support/.tech_ds_dbg.txt");

    std::printf("output benchmark: module on processor %d, service process on processor %d, "
                "%zu lines of %zu characters a run\n",
                cpus.module, cpus.service, k_lines, k_line_len);
    ts::bench::report("tech_module_msg_output vs vsnprintf + blocking send per 4096", vs_raw,
                      "throughput", ">= 0.9");
    ts::bench::report("the same vs vsnprintf + fcntl(F_GETFL) + blocking send", vs_floor,
                      "throughput", "about 1.0: nothing beyond the mode check");
    ts::bench::report("tech_module_msg_output vs fprintf through stdio", vs_stdio, "throughput",
                      ">= 1.0");
    std::printf("longest output call of any run: library %.3f ms (target < 10 ms), vsnprintf + "
                "send %.3f ms, with fcntl %.3f ms, stdio %.3f ms\n",
                library_longest.ms(), raw_longest.ms(), floor_longest.ms(), stdio_longest.ms());
    std::printf(
        "bytes lost: library %llu, vsnprintf + send %llu, with fcntl %llu, stdio %llu\n",
        static_cast<unsigned long long>(library_lost), static_cast<unsigned long long>(raw_lost),
        static_cast<unsigned long long>(floor_lost), static_cast<unsigned long long>(stdio_lost));
    std::printf("heap allocations on the output path: %ld in %ld calls; library records: %d "
                "texts given up, %d partial sends (the log keeps its last 128 KiB)\n",
                g_allocations.load(), library_calls, ts::bench::count_in(log, "write file fail"),
                ts::bench::count_in(log, "write err ret"));
    kx_thread_master_free(master);
    return g_allocations.load() == 0 ? 0 : 1;
}
