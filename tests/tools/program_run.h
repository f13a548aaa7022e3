// Runs a program as a user would and keeps what it printed: for the tests
// of the `techsupport` command line, its demo and the example module.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ts::test::tools {

struct ProgramRun {
    int exit = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE entries set for the program
    std::optional<uid_t> uid;      // run as this user (and its gid), groups dropped
    int timeout_s = 60;            // the program is killed after this, and exit is -1
};

ProgramRun run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

// The unprivileged user that attacks and the demo's other user are run as.
constexpr uid_t kNobody = 65534;

}  // namespace ts::test::tools
