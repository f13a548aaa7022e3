// Child processes for the demo: started with a clean signal mask, their
// output sent to a log file, stopped and reaped by their owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ts::svc {

class Child {
public:
    Child() = default;
    // Starts argv[0] (a path) with its standard output and error appended
    // to log. Throws std::system_error when it cannot.
    Child(const std::vector<std::string> &argv, const std::string &log);
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits up to timeout_ms, then SIGKILL. Returns the
    // wait status, or -1 when there was no child.
    int stop(int timeout_ms = 5000);

private:
    pid_t pid_ = -1;
};

// The path of the running program.
std::string self_executable();

}  // namespace ts::svc
