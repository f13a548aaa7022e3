// One collection across 1, 10, 100 and 500 module processes, each printing
// 1 MiB of basic output through the module library to a running
// `techsupport serve`, against a raw baseline: as many processes that
// format the same lines with vsnprintf and send them in 4096-byte chunks
// over plain Unix sockets to one reader that writes them to files.
//
// Both sides keep their processes running and connected between rounds, so
// a round is what a collection costs: an event (a "go" byte for the
// baseline) to each process, then every byte in files. The library's figure
// is the gather phase, up to the last completion; the whole `collect` with
// manifest and .tar.gz is shown beside it, and so is the processor time the
// reader took on each side (the service's threads; the baseline's reader).
// Every bundle is then read back: each module's output must be, byte for
// byte, what it printed.
//
// TS_BENCH_SERVICE_MAX_MODULES caps the process count (default 500), and
// TS_BENCH_SERVICE_BIN runs another build of `techsupport` than this one's
// (a figure before and after a change, with the same benchmark).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/unique_fd.h"
#include "kit/paths.h"
#include "kit/safe_name.h"
#include "kit/unix_socket.h"
#include "lines.h"
#include "private_root.h"
#include "side_by_side.h"
#include "stream_io.h"
#include "wire/control.h"
#include "wire/control_words.h"

namespace {

constexpr std::size_t kBytesPerModule = 1 << 20;
constexpr std::size_t kChunk = 4096;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "collection_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string module_name(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "bench/m%04d", index);
    return name;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &tmpdir)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stop_all(std::vector<pid_t> &pids)
{
    for (pid_t p : pids)
        ::kill(p, SIGTERM);
    for (pid_t p : pids)
        ::waitpid(p, nullptr, 0);
    pids.clear();
}

void send_line(int fd, const nlohmann::json &j)
{
    std::string line = ts::svc::json_text(j) + "\n";
    if (!ts::bench::send_full(fd, line.data(), line.size()))
        die("lost the service");
}

// The processor time a process's threads have had so far, in nanoseconds.
double cpu_ns_of(pid_t pid)
{
    double total = 0;
    std::error_code err;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", err)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns;
    }
    return total;
}

double thread_cpu_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The control client, with the time of each step.
struct CollectTiming {
    double gathered_ns = 0;     // the last module's completion reported
    double done_ns = 0;         // bundle, manifest and archive written
    double service_cpu_ns = 0;  // the service's, until the last completion
    std::uint64_t bytes = 0;
};

CollectTiming collect_once(const ts::svc::RuntimePaths &paths, const std::string &out_dir,
                           pid_t service)
{
    CollectTiming t;
    double start = ts::bench::now_ns();
    double cpu_start = cpu_ns_of(service);
    ts::unique_fd fd = ts::svc::connect_to(paths.control_socket);
    if (!fd)
        die("no service");
    nlohmann::json request = {{"events", {{{"code", 0}, {"body", ""}}}},
                              {"modules", nlohmann::json::array()},
                              {"timeout", 600},
                              {"out", out_dir},
                              {"redact", false}};
    send_line(fd.get(), {{ts::svc::kOpKey, ts::svc::kOpCollect}, {"request", request}});
    ts::svc::LineBuffer lines;
    char buf[65536];
    for (;;) {
        while (auto line = lines.next()) {
            auto j = ts::svc::parse_object(*line).value_or(nlohmann::json::object());
            std::string type = j.value(ts::svc::kReplyKey, "");
            if (type == ts::svc::kReplyProgress && j["done"] == j["total"]) {
                t.gathered_ns = ts::bench::now_ns() - start;
                t.service_cpu_ns = cpu_ns_of(service) - cpu_start;
            }
            if (type == ts::svc::kReplyDone) {
                t.done_ns = ts::bench::now_ns() - start;
                for (const auto &row : j["summary"])
                    t.bytes += row.value("bytes", 0ull);
                return t;
            }
            if (type == "error" || type == "refused")
                die(j.value("message", type));
        }
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            die("the service went away");
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Raw sender: waits for a byte, sends the lines formatted with vsnprintf
// in 4096-byte chunks, repeats until the reader goes.
void format_into(char *buf, std::size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

[[noreturn]] void raw_sender(const std::string &socket, int index)
{
    ts::unique_fd fd = ts::svc::connect_to(socket);
    if (!fd)
        ::_exit(1);
    const std::string name = module_name(index);
    const long lines = static_cast<long>(kBytesPerModule / ts::bench::service::kLineLength);
    char go;
    while (ts::bench::recv_full(fd.get(), &go, 1)) {
        char chunk[kChunk];
        std::size_t used = 0;
        for (long i = 0; i < lines; ++i) {
            char line[512];
            format_into(line, sizeof line, SVC_BENCH_LINE_FORMAT, static_cast<int>(i), name.c_str(),
                        ts::bench::service::kPadding);
            std::size_t len = std::strlen(line), pos = 0;
            while (pos < len) {
                std::size_t n = std::min(len - pos, kChunk - used);
                std::memcpy(chunk + used, line + pos, n);
                used += n;
                pos += n;
                if (used == kChunk) {
                    if (!ts::bench::send_full(fd.get(), chunk, used))
                        ::_exit(1);
                    used = 0;
                }
            }
        }
        if (used > 0 && !ts::bench::send_full(fd.get(), chunk, used))
            ::_exit(1);
    }
    ::_exit(0);
}

// The baseline's reader: one epoll loop writing each sender's bytes to a
// file of its own.
class RawReader {
public:
    RawReader(const std::string &socket, const std::string &dir, int count) : dir_(dir)
    {
        listener_ = ts::svc::listen_at(socket);
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0)
                raw_sender(socket, i);
            senders_.push_back(pid);
        }
        epoll_ = ts::unique_fd(::epoll_create1(EPOLL_CLOEXEC));
        while (conns_.size() < static_cast<std::size_t>(count)) {
            pollfd p{listener_.get(), POLLIN, 0};
            ::poll(&p, 1, 10000);
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            conns_.push_back(ts::unique_fd(fd));
        }
        expected_ =
            (kBytesPerModule / ts::bench::service::kLineLength) * ts::bench::service::kLineLength;
    }
    ~RawReader()
    {
        conns_.clear();
        for (pid_t p : senders_)
            ::waitpid(p, nullptr, 0);
    }
    RawReader(const RawReader &) = delete;
    RawReader &operator=(const RawReader &) = delete;

    void round()
    {
        std::vector<ts::unique_fd> files;
        std::vector<std::size_t> got(conns_.size(), 0);
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            std::string path = dir_ + "/raw" + std::to_string(i) + ".txt";
            files.emplace_back(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conns_[i].get(), &ev);
            ::send(conns_[i].get(), "g", 1, MSG_NOSIGNAL);
        }
        std::size_t left = conns_.size();
        char buf[kChunk];
        epoll_event events[64];
        while (left > 0) {
            int n = ::epoll_wait(epoll_.get(), events, 64, 10000);
            if (n <= 0)
                die("raw senders stalled");
            for (int k = 0; k < n; ++k) {
                std::size_t i = events[k].data.u64;
                for (;;) {
                    ssize_t r = ::recv(conns_[i].get(), buf, sizeof buf, 0);
                    if (r <= 0)
                        break;
                    if (!ts::bench::write_full(files[i].get(), buf, static_cast<std::size_t>(r)))
                        die("raw write");
                    got[i] += static_cast<std::size_t>(r);
                }
                if (got[i] == expected_) {
                    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conns_[i].get(), nullptr);
                    --left;
                    got[i] = expected_ + 1;  // counted once
                }
            }
        }
    }

private:
    std::string dir_;
    ts::unique_fd listener_, epoll_;
    std::vector<ts::unique_fd> conns_;
    std::vector<pid_t> senders_;
    std::size_t expected_ = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads back every bundle below out_dir: the modules' output files must
// hold what each printed, byte for byte. Prints what differs; returns the
// number of bundles read.
int check_bundles(const std::string &out_dir, int count, long lines, bool &whole)
{
    std::vector<std::string> bundles;
    for (const auto &entry : std::filesystem::directory_iterator(out_dir))
        if (entry.is_directory())
            bundles.push_back(entry.path());
    for (int i = 0; i < count; ++i) {
        const std::string name = module_name(i);
        const std::string printed = ts::bench::service::printed_text(name.c_str(), lines);
        for (const std::string &bundle : bundles) {
            const std::string file =
                bundle + "/modules/" + ts::svc::module_dir_name(name) + "/basic.txt";
            const std::string kept = ts::bench::read_text(file);
            if (kept != printed) {
                std::printf("%8s %s: %zu bytes, not the %zu bytes printed\n", "", file.c_str(),
                            kept.size(), printed.size());
                whole = false;
            }
        }
    }
    return static_cast<int>(bundles.size());
}

}  // namespace

// A set-up that throws ends the benchmark through std::terminate, which
// prints the exception: there is nothing better to do with it here.
int main()  // NOLINT(bugprone-exception-escape)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Modules registered as root create the device's storage directories:
    // the benchmark and every process it starts keep them in a private root.
    if (::geteuid() == 0) {
        std::vector<dev_t> devices;
        std::string why = ts::test::enter_private_root(devices);
        if (!why.empty())
            die("a private root for module processes run as root: " + why);
    }
    long cap = 500;
    if (const char *env = std::getenv("TS_BENCH_SERVICE_MAX_MODULES"))
        cap = std::atol(env);
    char dir_template[] = "/var/tmp/ts-svc-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
        die("mkdtemp");
    const std::string dir = dir_template;
    const ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(dir);
    const char *service_bin = std::getenv("TS_BENCH_SERVICE_BIN");
    std::vector<pid_t> service = {
        spawn({service_bin != nullptr ? service_bin : TECHSUPPORT_BIN, "serve", "--quiet"}, dir)};
    for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
        ::usleep(10000);

    std::printf(
        "collection of 1 MiB of basic output per module process: techsupport serve with the "
        "module library vs raw sockets and vsnprintf\n");
    std::printf("%8s %10s %10s %10s %10s %12s %10s %8s %11s %11s\n", "modules", "MB", "gather ms",
                "collect ms", "raw ms", "gather MB/s", "raw MB/s", "ratio", "svc cpu ms",
                "raw cpu ms");
    double previous_ms = 0, previous_mb = 0;
    bool whole = true;
    for (int count : {1, 10, 100, 500}) {
        if (count > cap) {
            std::printf("%8d skipped (TS_BENCH_SERVICE_MAX_MODULES=%ld)\n", count, cap);
            continue;
        }
        std::vector<pid_t> modules;
        modules.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            modules.push_back(
                spawn({BENCH_MODULE_BIN, module_name(i), std::to_string(kBytesPerModule)}, dir));
        for (int waited = 0;; waited += 50) {
            ts::unique_fd fd = ts::svc::connect_to(paths.control_socket);
            send_line(fd.get(), {{ts::svc::kOpKey, ts::svc::kOpModules}});
            std::string reply;
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0)
                reply.append(buf, static_cast<std::size_t>(n));
            std::size_t connected = 0;
            for (const auto &m : nlohmann::json::parse(reply, nullptr, false)
                                     .value("modules", nlohmann::json::array()))
                connected += m.value("state", "") == "connected";
            if (connected >= static_cast<std::size_t>(count))
                break;
            if (waited > 60000)
                die("modules did not register");
            ::usleep(50000);
        }
        std::string raw_dir = dir + "/raw" + std::to_string(count);
        std::string lib_dir = dir + "/bundles" + std::to_string(count);
        std::filesystem::create_directories(raw_dir);
        std::filesystem::create_directories(lib_dir);
        RawReader raw(dir + "/raw.sock", raw_dir, count);
        std::vector<double> gathered, done, service_cpu, raw_cpu;
        std::uint64_t bytes = 0;
        int rounds = count >= 500 ? 1 : 3;
        ts::bench::Comparison c = ts::bench::side_by_side(
            1, rounds,
            [&](std::size_t) {
                CollectTiming t = collect_once(paths, lib_dir, service.front());
                gathered.push_back(t.gathered_ns);
                done.push_back(t.done_ns);
                service_cpu.push_back(t.service_cpu_ns);
                bytes = t.bytes;
            },
            [&](std::size_t) {
                double cpu = thread_cpu_ns();
                raw.round();
                raw_cpu.push_back(thread_cpu_ns() - cpu);
            });
        // The first run of each side was side_by_side's warm-up.
        for (auto *runs : {&gathered, &done, &service_cpu, &raw_cpu})
            runs->erase(runs->begin());
        double mb = static_cast<double>(count) * kBytesPerModule / 1e6;
        double gather_ms = median(gathered) / 1e6, collect_ms = median(done) / 1e6,
               raw_ms = c.raw_ns / 1e6;
        std::printf("%8d %10.1f %10.1f %10.1f %10.1f %12.1f %10.1f %8.3f %11.1f %11.1f\n", count,
                    mb, gather_ms, collect_ms, raw_ms, mb / (gather_ms / 1e3), mb / (raw_ms / 1e3),
                    raw_ms / gather_ms, median(service_cpu) / 1e6, median(raw_cpu) / 1e6);
        std::uint64_t expected = static_cast<std::uint64_t>(count) *
                                 (kBytesPerModule / ts::bench::service::kLineLength) *
                                 ts::bench::service::kLineLength;
        if (bytes != expected)
            std::printf("%8s received %llu of %llu bytes\n", "",
                        static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(expected));
        if (previous_mb > 0)
            std::printf("%8s %.0fx the bytes of the previous count took %.2fx its gather time\n",
                        "", mb / previous_mb, gather_ms / previous_ms);
        previous_ms = gather_ms;
        previous_mb = mb;
        const char *target = count == 100 ? ">= 0.7" : count == 500 ? ">= 0.5" : "none";
        std::printf("%8s gather at %d modules: %.3f of raw (target %s)\n", "", count,
                    raw_ms / gather_ms, target);
        ts::bench::report("collection of " + std::to_string(count) + " modules (whole collect)", c,
                          "throughput", "none: the gather is held to it");
        bool this_whole = true;
        const int read_back = check_bundles(
            lib_dir, count, static_cast<long>(kBytesPerModule / ts::bench::service::kLineLength),
            this_whole);
        std::printf("%8s %d bundles read back: %s\n", "", read_back,
                    this_whole ? "every module's output byte for byte as printed" : "NOT WHOLE");
        whole = whole && this_whole;
        std::fflush(stdout);
        stop_all(modules);
        std::filesystem::remove_all(raw_dir);
        std::filesystem::remove_all(lib_dir);
    }
    stop_all(service);
    std::filesystem::remove_all(dir);
    return whole ? 0 : 1;
}
