// The other local user of the security tests, and what the library tells
// the system log about what it refused. Root runs the code under test; the
// attacker may create what they like in the sandbox's /tmp and in any
// directory that is theirs or open to all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ts::test {

// An unprivileged local user: the user nobody.
constexpr uid_t k_attacker_uid = 65534;

// Runs body in a forked child as the attacker (uid and gid 65534, no
// supplementary groups); true when the child took the uid and body
// returned true. GoogleTest assertions in body do not reach the test.
bool as_attacker(const std::function<bool()> &body);

// The attacker as a process that keeps what it opened: first runs in a
// forked child as the attacker; the child then waits for finish() and runs
// then in the same process, with whatever first left open.
class HeldAttacker {
public:
    HeldAttacker(const std::function<bool()> &first, const std::function<bool()> &then);
    ~HeldAttacker();
    HeldAttacker(const HeldAttacker &) = delete;
    HeldAttacker &operator=(const HeldAttacker &) = delete;

    // True when the child took the uid and first returned true.
    bool ready() const { return ready_; }
    // Lets the child go on; true when then returned true. Once only.
    bool finish();

private:
    pid_t pid_ = -1;
    int go_ = -1;  // written to let the child go on
    bool ready_ = false;
};

// Every system-log message (printk_syslog_ext) while the owner lives.
class SyslogRecords {
public:
    SyslogRecords();
    ~SyslogRecords();
    SyslogRecords(const SyslogRecords &) = delete;
    SyslogRecords &operator=(const SyslogRecords &) = delete;

    // How many messages hold text.
    std::size_t count(const std::string &text) const;
    // Every message, one after the other.
    std::string all() const;

private:
    static void observe(void *self, int level, const char *module, const char *level_name,
                        const char *text);
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace ts::test
