// What the fault-injection drivers share. A driver is a small program, run
// with the shim preloaded (fault_inject.h), that sets up one operation of the
// library, runs it while the shim makes one chosen call fail, checks the
// documented result of that fault and that the next normal operation works,
// and prints what the shim saw. Its exit status is 0 when every expectation
// held, 1 when one failed (each failure on standard error), 2 when it was
// started without the shim.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_inject.h"

namespace ts::test::driver {

class Run {
public:
    Run();
    ~Run() = default;
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Runs op with the fault armed, and expects it to leave no descriptor
    // open that was not open before, except for at most sockets_allowed
    // sockets (connections the library keeps open by design) and those for
    // which theirs() holds (the driver's own, such as a peer's).
    void faulted(const std::function<void()> &op, std::size_t sockets_allowed = 0,
                 const std::function<bool(int fd)> &theirs = {});

    // True when the fault was injected into call (any call when null) and
    // its target holds target_part.
    bool hit(const char *call, std::string_view target_part = {}) const;
    const ts_fault_report &report() const { return report_; }

    void expect(bool condition, const std::string &what);

    // Prints the report as key=value lines and returns the exit status.
    int finish();

private:
    ts_fault_report report_{};
    std::vector<std::string> failures_;
};

// The descriptors open in this process, each with what it refers to.
std::vector<std::string> open_descriptors();

// The whole content of path ("" when it cannot be read).
std::string read_text(const std::string &path);

// How often text occurs in content.
std::size_t occurrences(std::string_view content, std::string_view text);

// Whether another process can take the dump-file list's lock now.
bool dump_list_lock_is_free();

// $TMPDIR, which the test points at a fresh directory for every run.
std::string tmp_root();

}  // namespace ts::test::driver
