// Processes of other users than the test's (which runs as root): the
// attacker, a local user the service does not trust, and a non-root user
// that the service is told to trust. Their bodies report through their
// exit status only: a GoogleTest assertion in them would not reach the test.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ts::test::service {

// An unprivileged local user the service does not trust.
constexpr uid_t kAttacker = 65534;
// A non-root user given to the service with --trust-uid.
constexpr uid_t kTrusted = 65533;

// Runs body in a child that has taken uid (its gid the same number, no
// supplementary groups) and returns what body returned; -1 when the child
// could not take the uid, died, or had not ended after timeout_s (it is
// then killed).
int run_as(uid_t uid, const std::function<int()> &body, int timeout_s = 30);

// The same in the background, until body returns or the owner goes (the
// child is killed then).
class UserProcess {
public:
    UserProcess(uid_t uid, const std::function<int()> &body);
    ~UserProcess();
    UserProcess(const UserProcess &) = delete;
    UserProcess &operator=(const UserProcess &) = delete;

    pid_t pid() const { return pid_; }
    // What body returned; -1 as for run_as.
    int wait(int timeout_s);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace ts::test::service
