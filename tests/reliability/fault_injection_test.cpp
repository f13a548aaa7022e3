// Fault-injection runs. Each scenario's driver (drivers/) runs again and
// again with the shim preloaded (fault_inject.h), the Nth counted call of the
// library failing, for N = 1, 2, ... until a run meets no fault because the
// operation completed with fewer calls. Every run must end by itself within
// its time limit (a lost lock shows as a hang), with a zero status: the
// driver found the documented result, no descriptor left open, and a next
// normal operation that works. A scenario is one table entry: its driver,
// where it runs, and its fault plans (which calls count, the error they fail
// with); each plan must meet at least one call, so that no entry passes
// without testing anything.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/fd_io.h"
#include "sandbox.h"
#include "test_files.h"

extern char **environ;

namespace {

// A run that takes longer has hung.
constexpr int k_run_timeout_s = 30;
// More runs than any scenario has calls: the operation never completes.
constexpr int k_max_runs = 1000;

struct Plan {
    const char *calls;  // TS_FAULT_CALLS
    const char *error;  // TS_FAULT_ERRNO
};

// Where a driver runs, and what each of its runs starts from.
enum class Place {
    scratch,        // a fresh temporary root on the host's scratch space
    private_tmpfs,  // a fresh temporary root on a private tmpfs in the sandbox,
                    // whose free space is known to the space check
    device,         // the device sandbox: configuration files, a fake /proc,
                    // and fresh /data, /data2, /mnt and /install for each run
};

struct Scenario {
    const char *name;
    const char *driver;
    const char *argument;  // or null
    Place place;
    std::vector<Plan> plans;
};

const std::vector<Scenario> &scenarios()
{
    static const std::vector<Scenario> all = {
        {"DumpList",
         "dump_list_driver",
         nullptr,
         Place::scratch,
         {{"mkdir", "ENOSPC"},
          {"open", "EMFILE"},
          {"open", "EINTR"},
          {"fcntl", "EAGAIN"},
          {"write", "ENOSPC"},
          {"write", "EAGAIN"},
          {"write", "EIO"}}},
        {"SocketTransfer",
         "socket_transfer_driver",
         nullptr,
         Place::scratch,
         {{"socket", "EMFILE"},
          {"socket", "ENOBUFS"},
          {"connect", "EAGAIN"},
          {"connect", "EINTR"},
          {"send", "EAGAIN"},
          {"send", "EINTR"},
          {"send", "ENOBUFS"},
          {"recv", "EAGAIN"},
          {"recv", "EINTR"},
          {"recv", "ENOBUFS"},
          {"fcntl", "EBADF"}}},
        {"SocketWait",
         "socket_wait_driver",
         nullptr,
         Place::scratch,
         {{"poll", "ENOMEM"},
          {"poll", "EINTR"},
          {"send", "EAGAIN"},
          {"send", "EINTR"},
          {"recv", "EAGAIN"},
          {"recv", "EINTR"}}},
        {"CollectFirstWrite",
         "collect_driver",
         "first-write",
         Place::private_tmpfs,
         {{"mkdir", "ENOSPC"},
          {"calloc", "ENOMEM"},
          {"open", "EMFILE"},
          {"open", "EINTR"},
          {"write", "ENOSPC"},
          {"write", "EIO"}}},
        {"CollectRotation",
         "collect_driver",
         "rotation",
         Place::private_tmpfs,
         {{"open", "EMFILE"}, {"open", "EINTR"}, {"write", "ENOSPC"}, {"write", "EINTR"}}},
        {"WatchTree",
         "watch_tree_driver",
         nullptr,
         Place::scratch,
         {{"malloc", "ENOMEM"}, {"calloc", "ENOMEM"}, {"opendir", "EMFILE"}}},
        {"StorageInit",
         "storage_init_driver",
         nullptr,
         Place::device,
         {{"fopen", "EMFILE"}, {"fopen", "ENOMEM"}, {"mkdir", "ENOSPC"}, {"mkdir", "EIO"}}},
        {"ClientStart",
         "client_cycle_driver",
         "start",
         Place::device,
         {{"socket", "EMFILE"},
          {"connect", "EAGAIN"},
          {"connect", "EINTR"},
          {"send", "ENOBUFS"},
          {"send", "EAGAIN"},
          {"fcntl", "EBADF"},
          {"fopen", "EMFILE"},
          {"mkdir", "ENOSPC"},
          {"open", "EMFILE"},
          {"kx_thread_insert_event", "ENOMEM"},
          {"kx_thread_insert_read", "ENOMEM"}}},
        {"ClientReconnect",
         "client_cycle_driver",
         "reconnect",
         Place::device,
         {{"recv", "EIO"},
          {"recv", "EAGAIN"},
          {"kx_thread_insert_timer", "ENOMEM"},
          {"socket", "EMFILE"},
          {"connect", "EAGAIN"},
          {"send", "ENOBUFS"},
          {"kx_thread_insert_read", "ENOMEM"}}},
        {"ClientBasicEvent",
         "client_event_driver",
         "basic",
         Place::device,
         {{"recv", "EIO"},
          {"recv", "ENOBUFS"},
          {"recv", "EAGAIN"},
          {"calloc", "ENOMEM"},
          {"send", "ENOBUFS"},
          {"send", "EAGAIN"},
          {"send", "EINTR"},
          {"fcntl", "EBADF"},
          {"open", "EMFILE"},
          {"kx_thread_insert_read", "ENOMEM"}}},
        {"ClientDetailEvent",
         "client_event_driver",
         "detail",
         Place::device,
         {{"recv", "EIO"},
          {"calloc", "ENOMEM"},
          {"open", "ENOSPC"},
          {"open", "EMFILE"},
          {"write", "ENOSPC"},
          {"write", "EIO"},
          {"write", "EAGAIN"},
          {"send", "ENOBUFS"},
          {"kx_thread_insert_read", "ENOMEM"}}},
        {"ClientDumpFileSocket",
         "client_dump_file_driver",
         "socket",
         Place::scratch,
         {{"socket", "EMFILE"},
          {"connect", "EAGAIN"},
          {"send", "ENOBUFS"},
          {"send", "EAGAIN"},
          {"open", "EMFILE"},
          {"write", "ENOSPC"}}},
        {"ClientDumpFileFallback",
         "client_dump_file_driver",
         "fallback",
         Place::scratch,
         {{"socket", "EMFILE"},
          {"connect", "EINTR"},
          {"open", "EMFILE"},
          {"open", "EINTR"},
          {"fcntl", "EAGAIN"},
          {"write", "ENOSPC"},
          {"write", "EAGAIN"},
          {"write", "EIO"}}},
    };
    return all;
}

struct RunResult {
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::map<std::string, std::string> report;  // the driver's key=value lines
};

std::map<std::string, std::string> parse_report(const std::string &out)
{
    std::map<std::string, std::string> report;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (std::size_t eq = line.find('='); eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

// Reads both pipes until the child closes them or the deadline passes.
void collect_output(int out_fd, int err_fd, RunResult &result)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(k_run_timeout_s);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            return;
        }
        if (ts::retry_eintr([&] { return ::poll(fds, 2, static_cast<int>(left.count())); }) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = ts::retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
}

RunResult run_driver(const Scenario &s, const Plan &plan, int nth, const std::string &root)
{
    // The test's own TMPDIR is dropped: the driver must see only its fresh
    // root, and getenv takes the first of two.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + TS_FAULT_SHIM);
    env.push_back(std::string("TS_FAULT_CALLS=") + plan.calls);
    env.push_back(std::string("TS_FAULT_ERRNO=") + plan.error);
    env.push_back("TS_FAULT_NTH=" + std::to_string(nth));
    env.push_back("TMPDIR=" + root);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(TS_DRIVER_DIR) + "/" + s.driver;
    std::vector<char *> argv{program.data()};
    std::string argument = s.argument != nullptr ? s.argument : "";
    if (s.argument != nullptr)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    RunResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    collect_output(out[0], err[0], result);
    if (result.timed_out)
        ::kill(pid, SIGKILL);
    ::close(out[0]);
    ::close(err[0]);
    ts::retry_eintr([&] { return ::waitpid(pid, &result.status, 0); });
    result.report = parse_report(result.out);
    return result;
}

std::string describe(const RunResult &r)
{
    std::string text;
    if (r.timed_out)
        text = "hung (killed after " + std::to_string(k_run_timeout_s) + " s)";
    else if (WIFSIGNALED(r.status))
        text = std::string("killed by ") + ::strsignal(WTERMSIG(r.status));
    else
        text = "exit status " + std::to_string(WEXITSTATUS(r.status));
    return text + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Runs one plan for N = 1, 2, ... with a fresh temporary root from fresh_root
// for each run; returns the number of faults injected and survived.
int run_plan(const Scenario &s, const Plan &plan, const std::function<std::string()> &fresh_root)
{
    for (int nth = 1; nth <= k_max_runs; ++nth) {
        const std::string root = fresh_root();
        RunResult r = run_driver(s, plan, nth, root);
        ts::test::remove_tree(root);
        const bool clean = !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
        if (!clean) {
            ADD_FAILURE() << s.name << ": the run that fails call " << nth << " of " << plan.calls
                          << " with " << plan.error << " " << describe(r);
            return nth - 1;
        }
        if (r.report["injected"] != "1") {
            EXPECT_GT(nth, 1) << s.name << " makes no call of " << plan.calls
                              << " from the library: the plan tests nothing";
            return nth - 1;
        }
    }
    ADD_FAILURE() << s.name << ": still meeting faults after " << k_max_runs << " runs";
    return k_max_runs;
}

void run_plan_and_report(const Scenario &s, const Plan &plan,
                         const std::function<std::string()> &fresh_root)
{
    const int survived = run_plan(s, plan, fresh_root);
    std::printf("%s: %s failing with %s: %d faults injected and survived\n", s.name, plan.calls,
                plan.error, survived);
}

std::string fresh_dir_below(const std::string &base)
{
    std::string pattern = base + "/run-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : base + "/mkdtemp-failed";
}

// Configuration files of a product that neither per-product file lists.
void lay_device(ts::test::Sandbox &sb)
{
    ASSERT_TRUE(sb.fake_proc());
    sb.lay_file("/proc/setmac/ProductID", "AR651");
    sb.lay_file("/etc/fsui_config/fsui_cli_pid_new", "AR100:usb1:\n");
    sb.lay_file("/etc/fsui_config/fsui_cli_pid_all", "AR200:sata0:\n");
    sb.lay_file("/etc/fsui_config/fsui_cli", "usb0: sd0: flash2:\n");
    ASSERT_TRUE(sb.lay_dir("/tmp/vsd"));
    ASSERT_TRUE(sb.tmpfs("/tmp/ts-fault"));
}

constexpr const char *k_device_dirs[] = {"/data", "/data2", "/mnt", "/install"};

// Fresh device directories for the next run; those of the run before, if
// mounted, go.
std::string fresh_device(ts::test::Sandbox &sb, bool &mounted)
{
    for (const char *dir : k_device_dirs) {
        if (mounted)
            ::umount2(dir, MNT_DETACH);
        sb.tmpfs(dir);
    }
    mounted = true;
    return fresh_dir_below("/tmp/ts-fault");
}

// One test per scenario and plan, so that CTest runs them side by side:
// some runs wait out real reconnection timers.
struct Case {
    const Scenario *scenario;
    const Plan *plan;
};

// Test names show the scenario and the plan, not their bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.scenario->name << "/" << c.plan->calls;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Scenario &s : scenarios())
        for (const Plan &plan : s.plans)
            all.push_back({&s, &plan});
    return all;
}

class FaultInjection : public testing::TestWithParam<Case> {};

TEST_P(FaultInjection, EveryFaultEndsInTheDocumentedResult)
{
    if (*TS_FAULT_UNAVAILABLE != '\0')
        GTEST_SKIP() << TS_FAULT_UNAVAILABLE;
    const Scenario &s = *GetParam().scenario;
    const Plan &plan = *GetParam().plan;
    constexpr int k_sandbox_timeout_s = 240;
    switch (s.place) {
    case Place::scratch: {
        ts::test::TempDir scratch;
        run_plan_and_report(s, plan, [&] { return fresh_dir_below(scratch.path()); });
        break;
    }
    case Place::private_tmpfs:
        ts::test::run_in_sandbox(
            [&](ts::test::Sandbox &sb) {
                ASSERT_TRUE(sb.tmpfs("/tmp/ts-fault", 256u << 20));
                run_plan_and_report(s, plan, [] { return fresh_dir_below("/tmp/ts-fault"); });
            },
            k_sandbox_timeout_s);
        break;
    case Place::device:
        ts::test::run_in_sandbox(
            [&](ts::test::Sandbox &sb) {
                lay_device(sb);
                if (testing::Test::HasFatalFailure())
                    return;
                bool mounted = false;
                run_plan_and_report(s, plan, [&] { return fresh_device(sb, mounted); });
            },
            k_sandbox_timeout_s);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &param) {
                             return std::string(param.param.scenario->name) + "_" +
                                    param.param.plan->calls + "_" + param.param.plan->error;
                         });

}  // namespace
