/*
 * Runs test callbacks in forked children that give up root for the attacker's ids, and gathers
 * system-log messages for tests to search. A callback's verdict comes back as the child's exit
 * status, since what it changes in memory stays in the child. HeldAttacker splits the run in two
 * over a pair of pipes: the child reports one byte after first, then blocks until finish() sends
 * one back. SyslogRecords fills a mutex-guarded list from the log observer it registers.
 */
#include "attacker.h"

#include <kxplatform/kx_syslog.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/fd_io.h"

namespace ts::test {

namespace {

bool become_attacker()
{
    // The uid goes last: without root's privileges the group calls would fail.
    return ::setgroups(0, nullptr) == 0 &&
           ::setresgid(k_attacker_uid, k_attacker_uid, k_attacker_uid) == 0 &&
           ::setresuid(k_attacker_uid, k_attacker_uid, k_attacker_uid) == 0;
}

// True when the child pid ended with status 0.
bool exited_well(pid_t pid)
{
    // If waitpid fails, -1 stays; its low seven bits are 0x7f, not 0, so WIFEXITED is false.
    int status = -1;
    ts::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One byte from fd; false at its end.
bool read_byte(int fd)
{
    char byte = 0;
    return ts::retry_eintr([&] { return ::read(fd, &byte, 1); }) == 1;
}

}  // namespace

bool as_attacker(const std::function<bool()> &body)
{
    // Output still buffered at the fork would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(become_attacker() && body() ? 0 : 1);
    return pid > 0 && exited_well(pid);
}

HeldAttacker::HeldAttacker(const std::function<bool()> &first, const std::function<bool()> &then)
{
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0)
        return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        if (!become_attacker() || !first())
            ::_exit(1);
        const char byte = 'r';
        if (::write(from_child[1], &byte, 1) != 1 || !read_byte(to_child[0]))
            ::_exit(1);
        ::_exit(then() ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    go_ = to_child[1];
    // The parent's write end is closed by now, so a child that exits early gives end of file here,
    // not a hang.
    ready_ = pid_ > 0 && read_byte(from_child[0]);
    ::close(from_child[0]);
}

bool HeldAttacker::finish()
{
    if (pid_ <= 0)
        return false;
    const char byte = 'g';
    const bool sent = ::write(go_, &byte, 1) == 1;
    ::close(go_);
    // Resetting go_ and pid_ keeps the destructor from closing or waiting a second time.
    go_ = -1;
    const bool ok = exited_well(pid_);
    pid_ = -1;
    return sent && ok;
}

HeldAttacker::~HeldAttacker()
{
    // Closing the pipe ends a child that still waits, without running then.
    if (go_ >= 0)
        ::close(go_);
    if (pid_ > 0)
        (void)exited_well(pid_);
}

SyslogRecords::SyslogRecords()
{
    kx_syslog_set_observer(&SyslogRecords::observe, this);
}

SyslogRecords::~SyslogRecords()
{
    // Unregisters before the mutex and the list are destroyed.
    kx_syslog_set_observer(nullptr, nullptr);
}

std::size_t SyslogRecords::count(const std::string &text) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const std::string &t : texts_)
        n += t.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::string SyslogRecords::all() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::string out;
    for (const std::string &t : texts_)
        out += t;
    return out;
}

void SyslogRecords::observe(void *self, int, const char *, const char *, const char *text)
{
    auto *me = static_cast<SyslogRecords *>(self);
    std::lock_guard<std::mutex> hold(me->mutex_);
    me->texts_.emplace_back(text);
}

}  // namespace ts::test
