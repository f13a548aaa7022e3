// How a forked test child tells its parent what GoogleTest recorded in it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ts::test {

// Runs body in the child, capturing every test-part result it records (on
// any thread, whatever reporter the parent had installed before the fork),
// and writes them to fd. Returns the exit code for the child: 1 when any of
// them is a failure, else 0.
int run_and_report(int fd, const std::function<void()> &body);

// The parent's side: collects a child's reports and replays them as the
// parent's own failures (at the child's file and line) or skip.
class ChildReports {
public:
    // Reads until the child closes its end or timeout_s pass.
    void read_all(int fd, int timeout_s);
    void replay() const;

    bool timed_out() const { return timed_out_; }
    bool any_failure() const;
    bool skipped() const { return !skip_message_.empty(); }
    const std::string &skip_message() const { return skip_message_; }

private:
    struct Part {
        int type;
        int line;
        std::string file;
        std::string message;
    };
    std::vector<Part> parts_;
    std::string skip_message_;
    bool timed_out_ = false;
};

}  // namespace ts::test
