/*
 * Reads process facts from /proc, hashes and prints for the reliability tests, and starts, polls
 * and kills the processes they run. ServiceRun keeps started modules in modules_, and
 * wait_all_connected then polls the service's list until the given names appear in it, so modules
 * are started before the wait.
 */
#include "reliability_harness.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "client/control_client.h"

namespace ts::test::reliability {

long env_long(const char *name, long fallback)
{
    // An empty variable counts as unset, but "0" is a value and does not give the fallback; text
    // without leading digits also yields 0.
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

long descriptor_count(pid_t pid)
{
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    long n = 0;
    // Skipping names with a leading dot leaves out "." and "..", so only descriptors are counted.
    while (const dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

long peak_rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        // Drops the rest of the line, so that the next word read is again a key and not a value.
        status.ignore(1 << 20, '\n');
    }
    // Also reached for a process that has exited but is not yet reaped, as its status has no Vm
    // lines: read the peak before stopping it.
    return -1;
}

std::uint64_t checksum(const std::string &text)
{
    // Must stay in step with the module's checksum. The bytes are taken as unsigned, since a
    // sign-extended one of 0x80 or more would change the upper bits of h.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

void figure(const std::string &text)
{
    std::printf("figure: %s\n", text.c_str());
    std::fflush(stdout);
}

void pause_ms(long ms)
{
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&t, nullptr);
}

long collection_failures(const std::string &log_content)
{
    // The failure records of a collection write; none of them is written
    // for a text that is kept.
    static const char *const k_failures[] = {
        " dir fail.\r\n",
        "malloc tech_file_info fail",
        "faill, err: ",
        "get syscmd first line err.",
        "get syscmd second line err.",
        "param null err.",
        "dir available left ",
        "dir space has use ",
        "open dump file ",
    };
    long n = 0;
    for (const char *record : k_failures)
        for (std::size_t at = log_content.find(record); at != std::string::npos;
             at = log_content.find(record, at + 1))
            ++n;
    return n;
}

ts::test::service::Process &ServiceRun::start_module(const std::string &name,
                                                     const std::string &mode,
                                                     const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {RELIABILITY_MODULE_BIN, name, mode};
    argv.insert(argv.end(), options.begin(), options.end());
    // Held by pointer, so the returned reference stays valid when later starts make the vector
    // grow.
    modules_.push_back(std::make_unique<ts::test::service::Process>(
        ts::test::service::Process::Program{}, argv, tmp_.path(), tmp_ / "proc"));
    return *modules_.back();
}

double ServiceRun::wait_all_connected(const std::vector<std::string> &names, double timeout_s)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Built anew in each round: all names must be connected in the same answer, and a module
        // that dropped out no longer counts.
        std::multiset<std::string> connected;
        try {
            for (const auto &m : modules())
                if (m["state"] == "connected")
                    connected.insert(m["name"].get<std::string>());
        } catch (const std::exception &) {
            // The service is not answering yet.
        }
        bool all = true;
        for (const std::string &name : names)
            all = all && connected.count(name) > 0;
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Tested before the timeout, so a last round that finds every name succeeds even when it
        // ends late.
        if (all)
            return waited;
        if (waited > timeout_s)
            return -1;
        pause_ms(20);
    }
}

void ServiceRun::kill_service()
{
    service_->signal(SIGKILL);
    service_->wait(10);
    // service_ is null from here on, so a test must start a new service before using it again.
    service_.reset();
}

}  // namespace ts::test::reliability
