// A module for the crash, fill-up and load runs, on the module library.
//   reliability_module NAME MODE [OPTION]...
// MODE
//   answer   register and answer every event: print --bytes of text in
//            calls the library takes whole (at --pace-kbps, 0 for as fast
//            as it goes), then complete; with --results DIR, append
//            "EVENT BYTES CHECKSUM\n" for each event to DIR/<pid>.events
//   ring     register, then write device-intelligence records without end
//   collect  register, then write experience-collection texts without end
// --collect-threads N  (answer) N threads write collection texts meanwhile,
//                      every --collect-ms milliseconds; at SIGTERM each one's
//                      count goes to DIR/<pid>.collect as "THREAD COUNT\n"
// Runs until SIGTERM (or SIGKILL). Every text it writes says who wrote it
// and its number, so that a reader can tell a whole text from a torn one:
//   ring:    "ring <pid> <n>"
//   collect: "C <pid> <thread> <n> <padding>\n"
#include <kxplatform/kx_thread.h>
#include <techsupport/tech_client.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string name, mode;
    std::size_t bytes = 4096;
    std::size_t pace_kbps = 0;
    int collect_threads = 0;
    int collect_ms = 20;
    std::string results;
};

Options g_options;
kx_thread_master *g_master = nullptr;
std::atomic<bool> g_stopping{false};
unsigned g_events = 0;

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR && !g_stopping) {
    }
}

// FNV-1a, 64 bits: the test computes the same over what the service kept.
std::uint64_t checksum(const std::string &text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// Text of n bytes that differs between modules, events and places in it.
std::string text_for(std::size_t n, unsigned event_no)
{
    std::string t(n, ' ');
    const std::size_t salt = std::hash<std::string>{}(g_options.name) + event_no * 31;
    for (std::size_t i = 0; i < n; ++i)
        t[i] = i % 80 == 79 ? '\n' : static_cast<char>('!' + (i * 13 + salt) % 90);
    return t;
}

void append_line(const std::string &file, const std::string &line)
{
    if (FILE *f = std::fopen(file.c_str(), "ae")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

// Prints text in calls of 500 bytes, at the pace asked: each call waits
// until the bytes so far are due.
void print_paced(const std::string &text)
{
    constexpr std::size_t k_call = 500;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (std::size_t at = 0; at < text.size(); at += k_call) {
        tech_module_msg_output("%s", text.substr(at, k_call).c_str());
        if (g_options.pace_kbps == 0)
            continue;
        const double due =
            static_cast<double>(at + k_call) / (static_cast<double>(g_options.pace_kbps) * 1024.0);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double spent = static_cast<double>(now.tv_sec - start.tv_sec) +
                             static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (due > spent)
            pause_ms(static_cast<long>((due - spent) * 1000));
    }
}

int on_event(TECH_EVENT event, void *)
{
    const std::string text = text_for(g_options.bytes, g_events++);
    print_paced(text);
    tech_module_msg_deal_completion();
    if (!g_options.results.empty())
        append_line(g_options.results + "/" + std::to_string(::getpid()) + ".events",
                    std::to_string(static_cast<int>(event)) + " " + std::to_string(text.size()) +
                        " " + std::to_string(checksum(text)) + "\n");
    return 0;
}

void collect_loop(int thread, std::uint64_t &count)
{
    while (!g_stopping) {
        tech_collect_dump("C %d %d %llu %s\n", static_cast<int>(::getpid()), thread,
                          static_cast<unsigned long long>(count), "collected-text-padding");
        ++count;
        if (g_options.collect_ms > 0)
            pause_ms(g_options.collect_ms);
    }
}

extern "C" void on_stop(int)
{
    g_stopping = true;
    kx_thread_master_stop(g_master);
}

bool parse(int argc, char **argv)
{
    if (argc < 3)
        return false;
    g_options.name = argv[1];
    g_options.mode = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--bytes")
            g_options.bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (opt == "--pace-kbps")
            g_options.pace_kbps = std::strtoull(value.c_str(), nullptr, 10);
        else if (opt == "--collect-threads")
            g_options.collect_threads = std::atoi(value.c_str());
        else if (opt == "--collect-ms")
            g_options.collect_ms = std::atoi(value.c_str());
        else if (opt == "--results")
            g_options.results = value;
        else
            return false;
    }
    return g_options.mode == "answer" || g_options.mode == "ring" || g_options.mode == "collect";
}

}  // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) {
        std::fprintf(stderr,
                     "usage: reliability_module NAME answer|ring|collect [OPTION VALUE]...\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    g_master = kx_thread_master_create();
    if (g_master == nullptr ||
        tech_reg_service_callback(g_options.name.c_str(), g_master, on_event) != 0)
        return 1;
    if (g_options.mode == "ring") {
        for (unsigned n = 0; !g_stopping; ++n)
            tech_intell_sys_output("ring %d %u", static_cast<int>(::getpid()), n);
        return 0;
    }
    if (g_options.mode == "collect") {
        std::uint64_t count = 0;
        g_options.collect_ms = 0;
        collect_loop(0, count);
        return 0;
    }
    // The collection threads take no signal: SIGTERM stops the loop's thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(g_options.collect_threads), 0);
    std::vector<std::thread> threads;
    threads.reserve(counts.size());
    for (int t = 0; t < g_options.collect_threads; ++t)
        threads.emplace_back(collect_loop, t, std::ref(counts[static_cast<std::size_t>(t)]));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    kx_thread_run(g_master);
    g_stopping = true;
    for (std::thread &t : threads)
        t.join();
    if (!g_options.results.empty())
        for (std::size_t t = 0; t < counts.size(); ++t)
            append_line(g_options.results + "/" + std::to_string(::getpid()) + ".collect",
                        std::to_string(t) + " " + std::to_string(counts[t]) + "\n");
    kx_thread_master_free(g_master);
    return 0;
}
