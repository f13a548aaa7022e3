// The USB and SD lamps, switched by writing one digit into the lamp
// driver's control file. Each call opens, writes and closes by itself and
// keeps no state, so any thread may call.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/unique_fd.h"

namespace {

// While this file exists the lamp routines say why a call did nothing.
bool diagnostics_on() noexcept
{
    struct stat st;
    return ::stat("/data/.usb", &st) == 0;
}

// Opened write-only and never created: without the driver there is no lamp,
// and a file made in its place would hide that from every later call.
ts::unique_fd open_control(const char *control_file) noexcept
{
    int fd;
    do
        fd = ::open(control_file, O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return ts::unique_fd(fd);
}

ssize_t write_digit(int fd, const char *digit) noexcept
{
    ssize_t n;
    do
        n = ::write(fd, digit, 1);
    while (n < 0 && errno == EINTR);
    return n;
}

// Both lamps print the same texts, USB_CTRL_FILE included; the line number
// tells which step failed.
void light_ctl(const char *control_file, int value) noexcept
{
    ts::unique_fd control = open_control(control_file);
    if (!control) {
        int error = errno;
        if (diagnostics_on())
            std::printf("[FSUI:%s:%d]open USB_CTRL_FILE fail! errno(%d)\n", __FILE_NAME__, __LINE__,
                        error);
        return;
    }
    // Read as unsigned, so that every negative value is refused as well.
    if (static_cast<unsigned int>(value) > 1) {
        if (diagnostics_on())
            std::printf("[FSUI:%s:%d]invalid value(%d)\n", __FILE_NAME__, __LINE__, value);
        return;
    }
    char digit[8] = {};
    std::snprintf(digit, sizeof digit, "%d", value);
    if (write_digit(control.get(), digit) < 0) {
        int error = errno;
        if (diagnostics_on())
            std::printf("[FSUI:%s:%d]write USB_CTRL_FILE fail! value(%d) errno(%d)\n",
                        __FILE_NAME__, __LINE__, value, error);
    }
}

}  // namespace

extern "C" void usb_light_ctl(int value)
{
    light_ctl("/proc/led/usb", value);
}

extern "C" void sd_light_ctl(int value)
{
    light_ctl("/proc/led/sd", value);
}
