#include "loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ts::test {
namespace {

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Runs a program found on PATH (or in the system directories) with its
// output discarded; returns its exit status, or -1 when it could not run.
int run_program(const char *const argv[])
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(argv[0], const_cast<char *const *>(argv));
        for (const char *dir : {"/usr/sbin/", "/sbin/"})
            ::execv((std::string(dir) + argv[0]).c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string make_ext4_image(const std::string &path, bool journal)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_text("creating " + path);
    int sized = ::ftruncate(fd, 8 << 20);
    ::close(fd);
    if (sized != 0)
        return errno_text("sizing " + path);
    // Extents make the image one that the ext3 driver refuses, which gives
    // the tests a type that fails on a good device.
    const char *features = journal ? "extent,has_journal" : "extent,^has_journal";
    const char *const argv[] = {"mkfs.ext4", "-q", "-F", "-O", features, path.c_str(), nullptr};
    int status = run_program(argv);
    if (status == 127)
        return "mkfs.ext4 (e2fsprogs) is not installed";
    if (status != 0)
        return "mkfs.ext4 failed with status " + std::to_string(status);
    return {};
}

std::string LoopDevice::attach(const std::string &image, bool read_only)
{
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return errno_text("loop devices are not available: /dev/loop-control");
    int backing = ::open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (backing < 0) {
        ::close(control);
        return errno_text("opening " + image);
    }
    std::string why;
    // Other tests attach loop devices at the same time: a free device can be
    // taken between asking for it and configuring it.
    for (int attempt = 0; attempt < 32 && fd_ < 0; ++attempt) {
        int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = errno_text("no free loop device");
            break;
        }
        std::string candidate = "/dev/loop" + std::to_string(number);
        int fd = ::open(candidate.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            why = errno_text("opening " + candidate);
            break;
        }
        loop_config config{};
        config.fd = static_cast<unsigned>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            struct stat st {};
            ::fstat(fd, &st);
            fd_ = fd;
            path_ = candidate;
            device_ = st.st_rdev;
            why.clear();
            break;
        }
        why = errno_text("configuring " + candidate);
        ::close(fd);
        if (errno != EBUSY)
            break;
    }
    ::close(backing);
    ::close(control);
    return why;
}

LoopDevice::~LoopDevice()
{
    if (fd_ < 0)
        return;
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
}

MountGuard::~MountGuard()
{
    ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace ts::test
