/*
 * Prepares the sandbox for the storage tests and watches the code under test through process-wide
 * state: mounts, umask, working directory, user and fd 1. The helpers report failures through
 * GoogleTest, not through return values. Mounting has to come before root is given up.
 */
#include "storage_fixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ts::test::storage {

void lay_clean_device(ts::test::Sandbox &sb)
{
    ASSERT_TRUE(sb.fake_proc());
    for (const char *dir : {"/mnt", "/data", "/data2"})
        ASSERT_TRUE(sb.tmpfs(dir));
    ASSERT_TRUE(sb.lay_dir("/tmp/vsd"));
    ::umask(0);
}

std::string captured_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int sink = ::memfd_create("captured-stdout", MFD_CLOEXEC);
    if (saved < 0 || sink < 0 || ::dup2(sink, 1) < 0) {
        ADD_FAILURE() << "cannot redirect standard output: " << std::strerror(errno);
        return {};
    }
    fn();
    // Flushed before fd 1 is restored, or text still in stdio's buffer would reach the real
    // output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(sink, 0, SEEK_SET);
    while ((n = ::read(sink, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(sink);
    return out;
}

void enter_dir(ts::test::Sandbox &sb, const std::string &dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        ASSERT_TRUE(sb.lay_dir(dir));
    }
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir << ": " << std::strerror(errno);
}

void drop_root()
{
    constexpr uid_t nobody = 65534;
    // The group goes first, since after setuid the process may no longer change it.
    ASSERT_EQ(::setgid(nobody), 0) << std::strerror(errno);
    ASSERT_EQ(::setuid(nobody), 0) << std::strerror(errno);
}

}  // namespace ts::test::storage
