// The kernel's mount table, asked whether something is mounted on a
// directory that begins with a path.
#include <techsupport/fsui.h>

#include <cstring>
#include <string_view>

#include "internal/fixed_text.h"
#include "internal/unique_file.h"

namespace ts::storage {
namespace {

constexpr std::size_t k_device_chars = 63;

// True when the line's device is virtual or network (no "/dev/" in it) or a
// listed partition, and its mount directory begins with path. The root's
// own line never counts.
bool line_mounts(const char *line, const char *path, std::size_t path_len) noexcept
{
    const char *blank = std::strchr(line, ' ');
    if (blank == nullptr)
        return false;
    const char *dir = blank + 1;
    const char *dir_end = std::strchr(dir, ' ');
    if (dir_end == nullptr)
        return false;
    const std::string_view mount_dir(dir, static_cast<std::size_t>(dir_end - dir));
    if (mount_dir.size() == 1)
        return false;
    if (ts::head_of(mount_dir, path_len) != std::string_view(path, path_len))
        return false;
    char device[k_device_chars + 1];
    ts::copy_cut(device, sizeof device, line, static_cast<std::size_t>(blank - line));
    return std::strstr(device, "/dev/") == nullptr || fs_check_partitions(device) == 1;
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int fs_check_mount(const char *path)
{
    if (path == nullptr)
        return -1;
    ts::unique_file table = ts::open_for_reading("/proc/mounts");
    if (!table)
        return -1;
    const std::size_t path_len = std::strlen(path);
    char line[1024];
    while (read_piece(table, line, sizeof line))
        if (ts::storage::line_mounts(line, path, path_len))
            return 0;
    return -1;
}

}  // extern "C"
