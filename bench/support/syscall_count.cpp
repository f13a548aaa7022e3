/*
 * Forks a child that runs the work under ptrace while the parent steps it from one system call
 * stop to the next and tallies calls by number. The child first warms up untraced, then stops
 * itself so that the parent can set its options, and brackets the counted run with two marker
 * calls. The parent sorts the tally and divides it by the operation count to fill the result,
 * which the report function prints.
 */
#include "syscall_count.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace ts::bench {
namespace {

// The child's markers around the counted work: a call that the library
// never makes.
constexpr long k_marker = SYS_getppid;

// Gives null for a call outside the table; the breakdown then shows its number instead.
const char *syscall_name(long nr)
{
    static const std::pair<long, const char *> names[] = {
        {SYS_openat, "openat"},       {SYS_openat2, "openat2"},
        {SYS_statx, "statx"},         {SYS_newfstatat, "fstatat"},
        {SYS_fstat, "fstat"},         {SYS_write, "write"},
        {SYS_close, "close"},         {SYS_geteuid, "geteuid"},
        {SYS_ftruncate, "ftruncate"}, {SYS_lseek, "lseek"},
        {SYS_fcntl, "fcntl"},         {SYS_mkdirat, "mkdirat"},
        {SYS_getpid, "getpid"},       {SYS_sendto, "sendto"},
        {SYS_read, "read"},           {SYS_clock_gettime, "clock_gettime"},
        {SYS_truncate, "truncate"},
    };
    for (const auto &[number, name] : names)
        if (number == nr)
            return name;
    return nullptr;
}

void run_child(std::size_t warm_up, std::size_t operations,
               const std::function<void(std::size_t)> &work)
{
    // Before tracing starts, so that first-use work of the routine stays out of the counts.
    work(warm_up);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        ::_exit(2);
    ::raise(SIGSTOP);
    ::syscall(k_marker);
    work(operations);
    ::syscall(k_marker);
    ::_exit(0);
}

// Follows the child from its first stop to its end; the calls between the
// markers land in counts. False when tracing failed.
bool trace(pid_t child, std::map<long, long> &counts)
{
    int status = 0;
    // A child that was refused tracing exits with 2, so this first wait sees an exit instead of a
    // stop and gives up.
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return false;
    int markers = 0;
    // Zero at first, so the SIGSTOP the child raised is dropped when it is resumed.
    int deliver = 0;
    for (;;) {
        // ptrace takes the signal to deliver, and below the size, in its
        // pointer arguments.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        void *signal = reinterpret_cast<void *>(static_cast<long>(deliver));
        // Once the second marker is seen, the child runs on without stops, and its exit call is
        // not counted.
        if (::ptrace(markers < 2 ? PTRACE_SYSCALL : PTRACE_CONT, child, nullptr, signal) != 0)
            return false;
        deliver = 0;
        if (::waitpid(child, &status, 0) != child)
            return false;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return markers == 2 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system call stops, which tells them from a real
        // SIGTRAP. Other stops are signals on their way to the child, passed on at the next
        // resume.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        void *size = reinterpret_cast<void *>(sizeof info);
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, size, &info) <= 0)
            return false;
        // Each call stops at its entry and again at its return; counting entries alone makes one
        // write count as 1, not 2.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        const long nr = static_cast<long>(info.entry.nr);
        if (nr == k_marker)
            ++markers;
        else if (markers == 1)
            ++counts[nr];
    }
}

}  // namespace

SyscallCount count_syscalls(std::size_t warm_up, std::size_t operations,
                            const std::function<void(std::size_t)> &work)
{
    SyscallCount result;
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return result;
    if (child == 0)
        run_child(warm_up, operations, work);
    std::map<long, long> counts;
    result.ok = trace(child, counts) && operations > 0;
    if (!result.ok) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return result;
    }
    // The map yields ascending call numbers and the sort is stable, so calls with equal counts
    // keep that order and the breakdown reads the same from run to run.
    std::vector<std::pair<long, long>> by_count(counts.begin(), counts.end());
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    long total = 0;
    const double ops = static_cast<double>(operations);
    for (const auto &[nr, n] : by_count) {
        total += n;
        char item[64];
        const char *name = syscall_name(nr);
        if (name != nullptr)
            std::snprintf(item, sizeof item, "%s%s %.2g", result.breakdown.empty() ? "" : ", ",
                          name, static_cast<double>(n) / ops);
        else
            std::snprintf(item, sizeof item, "%snr %ld %.2g", result.breakdown.empty() ? "" : ", ",
                          nr, static_cast<double>(n) / ops);
        result.breakdown += item;
    }
    // For example, 4000 calls over 1000 operations give 4.00.
    result.per_op = static_cast<double>(total) / ops;
    return result;
}

void report_syscalls(const std::string &what, const SyscallCount &count)
{
    if (count.ok)
        std::printf("system calls per %s: %.2f (%s)\n", what.c_str(), count.per_op,
                    count.breakdown.c_str());
    else
        std::printf("system calls per %s: not counted (the child could not be traced)\n",
                    what.c_str());
    std::fflush(stdout);
}

}  // namespace ts::bench
