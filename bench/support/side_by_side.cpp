/*
 * Times two callables that do the same work in alternating rounds and prints how they compare.
 * side_by_side takes each side's median time per operation plus the extreme ratios of single
 * rounds, and report turns that Comparison into one line of text. Pinning, with processors chosen
 * by parse_cpu_pair, has to happen before the timing to affect it.
 */
#include "side_by_side.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ts::bench {
namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    // An even count averages the two middle values, so 1, 2, 4, 9 gives 3.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

double now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

Comparison side_by_side(std::size_t operations, int rounds,
                        const std::function<void(std::size_t)> &library,
                        const std::function<void(std::size_t)> &raw)
{
    // One unmeasured round each warms caches and the page cache.
    library(operations);
    raw(operations);
    std::vector<double> lib_ns, raw_ns, ratios;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first, so neither always runs warmer.
        for (int side = 0; side < 2; ++side) {
            // The library leads in even rounds and raw in odd ones: in round 1, side 0 compares
            // true with false, so raw runs first.
            bool lib_turn = (side == 0) == (round % 2 == 0);
            double start = now_ns();
            (lib_turn ? library : raw)(operations);
            double per_op = (now_ns() - start) / static_cast<double>(operations);
            (lib_turn ? lib_ns : raw_ns).push_back(per_op);
        }
        // Both times come from the same round, so a slowdown lasting the whole round largely
        // cancels out.
        ratios.push_back(lib_ns.back() / raw_ns.back());
    }
    Comparison c{median(lib_ns), median(raw_ns)};
    if (!ratios.empty()) {
        c.round_ratio_min = *std::min_element(ratios.begin(), ratios.end());
        c.round_ratio_max = *std::max_element(ratios.begin(), ratios.end());
    }
    return c;
}

void report(const std::string &title, const Comparison &c, const std::string &kind,
            const std::string &target)
{
    const bool throughput = kind == "throughput";
    double ratio = throughput ? c.throughput_ratio() : c.time_ratio();
    // A round's throughput ratio is the inverse of its time ratio.
    double low = throughput ? 1 / c.round_ratio_max : c.round_ratio_min;
    // Inverting swaps the ends: time ratios of 1.0 to 1.25 become throughput ratios of 0.8 to 1.0.
    double high = throughput ? 1 / c.round_ratio_min : c.round_ratio_max;
    std::printf("%-58s library %10.1f ns/op   raw %10.1f ns/op   %s ratio %.3f "
                "(rounds %.3f-%.3f)   (target %s)\n",
                title.c_str(), c.library_ns, c.raw_ns, kind.c_str(), ratio, low, high,
                target.c_str());
    std::fflush(stdout);
}

bool pin_to_cpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Pid 0 means the calling thread; children forked later inherit the mask.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

CpuPair parse_cpu_pair(int argc, char **argv, const char *first_option, const char *second_option,
                       CpuPair defaults)
{
    CpuPair cpus = defaults;
    const std::size_t first_len = std::strlen(first_option);
    const std::size_t second_len = std::strlen(second_option);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], first_option, first_len) == 0)
            cpus.first = std::atoi(argv[i] + first_len);
        else if (std::strncmp(argv[i], second_option, second_len) == 0)
            cpus.second = std::atoi(argv[i] + second_len);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // One number past the online count replaces both: with two processors online, 2 and 3 become 0
    // and 1; with one, both become 0.
    if (cpus.first >= online || cpus.second >= online)
        cpus = {0, online > 1 ? 1 : 0};
    return cpus;
}

}  // namespace ts::bench
