// What the service runs of the reliability suites share: the service's own
// test harness (a `techsupport serve` below a private TMPDIR), the modules
// of tests/reliability/reliability_module.cpp, and the figures the runs
// print for docs/reliability.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_files.h"
#include "service_harness.h"

namespace ts::test::reliability {

// An integer from the environment (how long runs tune themselves), or the
// fallback.
long env_long(const char *name, long fallback);

// Entries of /proc/<pid>/fd; -1 when the process is gone.
long descriptor_count(pid_t pid);

// The service's peak resident set (VmHWM of /proc/<pid>/status), in KiB.
long peak_rss_kib(pid_t pid);

// The same FNV-1a (64 bits) as the module computes over what it printed.
std::uint64_t checksum(const std::string &text);

// A figure for docs/reliability.md, printed as "figure: <text>".
void figure(const std::string &text);

void pause_ms(long ms);

// The texts experience collection dropped, as its diagnostic log tells:
// every dropped text leaves one failure record there.
long collection_failures(const std::string &log_content);

class ServiceRun : public ts::test::service::ServiceTest {
protected:
    // Starts a reliability module: NAME MODE [OPTION VALUE]...
    ts::test::service::Process &start_module(const std::string &name, const std::string &mode,
                                             const std::vector<std::string> &options = {});
    // Waits until the service lists every name as connected; the seconds
    // it took, or a negative number after timeout_s.
    double wait_all_connected(const std::vector<std::string> &names, double timeout_s);
    // Kills the service where it stands and waits for it to go.
    void kill_service();

    std::vector<std::unique_ptr<ts::test::service::Process>> modules_;
};

}  // namespace ts::test::reliability
