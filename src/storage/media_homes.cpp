// Where a removable or internal medium is mounted: the first mount-table
// line that holds the medium's prefix and comes from a listed partition.
#include <techsupport/fsui.h>

#include <cstring>

#include "internal/fixed_text.h"
#include "internal/unique_file.h"
#include "storage/mount_dirs.h"

namespace ts::storage {
namespace {

constexpr std::size_t k_device_chars = 63;

// A line's verdict for the search.
enum class media_line { skip, found, give_up };

// at is where media_prefix first occurs in line. The device is the text
// before it less the blank in front of the mount directory; the mount
// directory runs from the prefix to the next blank.
media_line judge_line(const char *line, const char *at, char *media_home, int len) noexcept
{
    const char *dir_end = std::strchr(at, ' ');
    if (dir_end == nullptr || dir_end - at >= len)
        return media_line::give_up;
    char device[k_device_chars + 1];
    const std::size_t before = static_cast<std::size_t>(at - line);
    ts::copy_cut(device, sizeof device, line, before == 0 ? 0 : before - 1);
    // An unreadable partition list answers negative, which counts as a
    // match: the first line with the prefix is then taken.
    if (fs_check_partitions(device) == 0)
        return media_line::skip;
    const std::size_t dir_len = static_cast<std::size_t>(dir_end - at);
    std::memcpy(media_home, at, dir_len);
    media_home[dir_len] = '\0';
    return media_line::found;
}

int fs_get_media_home(const char *media_prefix, char *media_home, int len) noexcept
{
    if (media_home == nullptr)
        return -1;
    ts::unique_file table = ts::open_for_reading("/proc/mounts");
    if (!table)
        return -1;
    char line[128];
    while (read_piece(table, line, sizeof line)) {
        const char *at = std::strstr(line, media_prefix);
        if (at == nullptr)
            continue;
        switch (judge_line(line, at, media_home, len)) {
        case media_line::skip:
            continue;
        case media_line::found:
            return 0;
        case media_line::give_up:
            return -1;
        }
    }
    return -1;
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int fs_get_mmc_home(char *mmc_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_mmc0, mmc_home, len);
}

int fs_get_sd_home(char *sd_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_sd0, sd_home, len);
}

int fs_get_usb_home(char *usb_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_usb0, usb_home, len);
}

int fs_get_usb1_home(char *usb_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_usb1, usb_home, len);
}

int fs_get_sata_home(char *sata_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_sata0, sata_home, len);
}

int fs_get_sata1_home(char *sata_home, int len)
{
    return ts::storage::fs_get_media_home(ts::storage::k_mnt_sata1, sata_home, len);
}

}  // extern "C"
