// The kernel's partition list, asked whether a path names a listed device.
#include <techsupport/fsui.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/unique_file.h"

extern "C" {

// The comparison is a plain prefix test: /dev/sda1 already matches on the
// line of the disk sda, and so does any text that begins with a listed
// device path.
int fs_check_partitions(const char *path)
{
    if (path == nullptr)
        return -EINVAL;
    ts::unique_file list = ts::open_for_reading("/proc/partitions");
    if (!list)
        return -errno;
    char line[1024];
    while (read_piece(list, line, sizeof line)) {
        unsigned major = 0, minor = 0, blocks = 0;
        char name[256];
        // The heading and the empty line do not give all four fields.
        if (std::sscanf(line, " %u %u %u %255[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        char device[sizeof "/dev/" + sizeof name];
        const int n = std::snprintf(device, sizeof device, "/dev/%s", name);
        if (std::strncmp(path, device, static_cast<std::size_t>(n)) == 0)
            return 1;
    }
    return 0;
}

}  // extern "C"
