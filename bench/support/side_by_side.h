// A routine of the library against its raw baseline, measured side by side:
// the two run in alternating rounds in the same process, and each figure is
// the median over the rounds, so drift of a shared machine hits both alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ts::bench {

struct Comparison {
    double library_ns;  // median time of one operation through the library
    double raw_ns;      // median time of one operation done by hand
    double time_ratio() const { return library_ns / raw_ns; }        // lower is better
    double throughput_ratio() const { return raw_ns / library_ns; }  // higher is better
    // The spread of the ratio library/raw of each round's pair of runs, which
    // ran next to each other: the lowest and the highest.
    double round_ratio_min = 0;
    double round_ratio_max = 0;
};

// Runs each side `rounds` times, alternating, each run doing `operations`
// operations (the callable receives the count and does them all).
Comparison side_by_side(std::size_t operations, int rounds,
                        const std::function<void(std::size_t)> &library,
                        const std::function<void(std::size_t)> &raw);

// One result line: the two medians, the ratio of the medians with the lowest
// and highest ratio of one round, and the target it is held to. kind is
// "time" (library/raw) or "throughput" (raw/library).
void report(const std::string &title, const Comparison &c, const std::string &kind,
            const std::string &target);

// Keeps the calling thread on one processor; returns false when it cannot.
bool pin_to_cpu(int cpu);

// The processors of a benchmark's two sides: `first` and `second` unless
// the options (such as "--writer-cpu=") name others; both fall back to 0
// and 1 when the machine has fewer processors.
struct CpuPair {
    int first;
    int second;
};
CpuPair parse_cpu_pair(int argc, char **argv, const char *first_option, const char *second_option,
                       CpuPair defaults);

// Nanoseconds on the monotonic clock.
double now_ns();

}  // namespace ts::bench
