// The USB and SD lamps, switched by writing one digit into the lamp
// driver's control file. Each call opens, writes and closes by itself and
// keeps no state, so any thread may call.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::lamps {
namespace {

// While this file exists the lamp routines say why a call did nothing.
bool diagnostics_on() noexcept
{
    struct stat st;
    return ::stat("/data/.usb", &st) == 0;
}

// Both lamps print the same texts, USB_CTRL_FILE included; the line number
// tells which step failed.
void light_ctl(const char *control_file, int value) noexcept
{
    // Opened write-only and never created: without the driver there is no
    // lamp, and a file made in its place would hide that from every later
    // call. The driver's file, as the device names it.
    unique_fd control(open_fd(control_file, O_WRONLY, 0, links::follow));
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
    // One byte in one write: a driver that takes nothing is no failure.
    if (retry_eintr([&] { return ::write(control.get(), digit, 1); }) < 0) {
        int error = errno;
        if (diagnostics_on())
            std::printf("[FSUI:%s:%d]write USB_CTRL_FILE fail! value(%d) errno(%d)\n",
                        __FILE_NAME__, __LINE__, value, error);
    }
}

}  // namespace
}  // namespace ts::lamps

extern "C" {

void usb_light_ctl(int value)
{
    ts::lamps::light_ctl("/proc/led/usb", value);
}

void sd_light_ctl(int value)
{
    ts::lamps::light_ctl("/proc/led/sd", value);
}

}  // extern "C"
