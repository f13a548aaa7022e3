#include "attacker.h"

#include <kxplatform/kx_syslog.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ts::test {

bool as_attacker(const std::function<bool()> &body)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = ::setgroups(0, nullptr) == 0 &&
                  ::setresgid(kAttackerUid, kAttackerUid, kAttackerUid) == 0 &&
                  ::setresuid(kAttackerUid, kAttackerUid, kAttackerUid) == 0 && body();
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    if (pid < 0)
        return false;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SyslogRecords::SyslogRecords()
{
    kx_syslog_set_observer(&SyslogRecords::observe, this);
}

SyslogRecords::~SyslogRecords()
{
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
