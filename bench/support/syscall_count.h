// The system calls that a routine makes, counted by the kernel's own view of
// them: the work runs in a child process that the benchmark traces with
// ptrace, so calls made inside the C library count as well as the ones the
// library under test names. Counting is slow; it runs apart from the timed
// rounds and says nothing about time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ts::bench {

struct SyscallCount {
    bool ok = false;        // false when the child could not be traced
    double per_op = 0;      // system calls per operation
    std::string breakdown;  // "openat2 1, statx 1, write 1, close 1" per operation
};

// Runs work(warm_up) untraced in a child, then work(operations) with every
// system call entry counted (the child's own markers aside), and returns
// the calls per operation with their names.
SyscallCount count_syscalls(std::size_t warm_up, std::size_t operations,
                            const std::function<void(std::size_t)> &work);

// One line: "system calls per <what>: ..." with the breakdown, or why there
// is no count.
void report_syscalls(const std::string &what, const SyscallCount &count);

}  // namespace ts::bench
