#include "storage/cli_support.h"

#include <techsupport/fsui.h>

#include <array>
#include <cstring>

#include "storage/config_lines.h"
#include "storage/fsui_log.h"

extern "C" {

volatile uint32_t fs_support = 0;

}  // extern "C"

namespace ts::storage {
namespace {

constexpr const char k_product_id_file[] = "/proc/setmac/ProductID";
constexpr std::size_t k_product_id_size = 16;
// An id of this length or more leaves no room for the ":" of its head.
constexpr std::size_t k_product_id_too_long = 15;

struct cli_keyword {
    const char *text;
    unsigned kind;
};

// In the order the keywords are tested; the flash kind has none.
constexpr std::array<cli_keyword, 10> k_cli_keywords{{
    {"flash2:", FS_LOCAL_FLASH2},
    {"install:", FS_LOCAL_INSTALL},
    {"sata0:", FS_LOCAL_SATA0},
    {"sata1:", FS_LOCAL_SATA1},
    {"usb0:", FS_LOCAL_USB0},
    {"usb1:", FS_LOCAL_USB1},
    {"sd0:", FS_LOCAL_SD0},
    {"storage:", FS_LOCAL_STORAGE},
    {"tmp:", FS_LOCAL_TMP},
    {"nfs:", FS_LOCAL_NFS},
}};

// The per-product files, newest first.
constexpr std::array<const char *, 2> k_per_product_files{
    "/etc/fsui_config/fsui_cli_pid_new",
    "/etc/fsui_config/fsui_cli_pid_all",
};

constexpr const char k_fallback_file[] = "/etc/fsui_config/fsui_cli";

// The line of a per-product file for this product, into buf: true when one
// is found.
bool find_product_line(char *buf, std::size_t bufsz)
{
    char pid[k_product_id_size];
    const int r = fs_read_firstline(k_product_id_file, pid, sizeof pid);
    if (r != 0) {
        FSUI_LOG_AS("fs_find_cli_support", fsui_level::error, "get pid fail(%s)\n",
                    std::strerror(-r));
        return false;
    }
    // The id is used as read: a line end that came with it stays in the
    // head, and then no line can match.
    const std::size_t id_len = std::strlen(pid);
    if (id_len >= k_product_id_too_long) {
        FSUI_LOG_AS("fs_find_cli_support", fsui_level::error, "pid too long(%s)\n", pid);
        return false;
    }
    char head[k_product_id_size];
    std::memcpy(head, pid, id_len);
    head[id_len] = ':';
    head[id_len + 1] = '\0';
    for (const char *file : k_per_product_files)
        if (fs_find_matchhead(file, head, id_len + 1, buf, bufsz) == 1)
            return true;
    return false;
}

}  // namespace

int fs_find_cli_support(char *buf, std::size_t bufsz)
{
    if (find_product_line(buf, bufsz))
        return 0;
    return fs_read_firstline(k_fallback_file, buf, bufsz);
}

void init_fs_support() noexcept
{
    fs_support = 1u << FS_LOCAL_FLASH;
}

void set_fs_support(const char *conf)
{
    uint32_t mask = fs_support;
    for (const cli_keyword &keyword : k_cli_keywords)
        if (std::strstr(conf, keyword.text) != nullptr)
            mask |= 1u << keyword.kind;
    fs_support = mask;
    FSUI_LOG(fsui_level::info, "fs_support: %x\n", static_cast<unsigned>(mask));
}

}  // namespace ts::storage

extern "C" {

int get_fs_support(unsigned int idx)
{
    if (idx >= FS_NUM)
        return 0;
    return static_cast<int>((fs_support >> idx) & 1u);
}

int cli_fs_support(unsigned int idx)
{
    // Each device family repeats the local kinds from FLASH2 on.
    for (unsigned first : {unsigned{FS_SW1M1_FLASH2}, unsigned{FS_REMOTE_FLASH2},
                           unsigned{FS_SW2M1_FLASH2}, unsigned{FS_SW2M2_FLASH2}})
        if (idx >= first && idx <= first + (FS_LOCAL_STORAGE - FS_LOCAL_FLASH2))
            return get_fs_support(idx - first);
    return get_fs_support(idx);
}

int cli_fs_support_local_sata(void)
{
    return get_fs_support(FS_LOCAL_SATA0) || get_fs_support(FS_LOCAL_SATA1) ? 1 : 0;
}

int cli_fs_support_local_usb(void)
{
    return get_fs_support(FS_LOCAL_USB0) || get_fs_support(FS_LOCAL_USB1) ? 1 : 0;
}

int cli_fs_support_local_sd(void)
{
    return get_fs_support(FS_LOCAL_SD0);
}

}  // extern "C"
