#include "storage/storage_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/fixed_text.h"
#include "storage/cli_support.h"
#include "storage/fsui_log.h"
#include "storage/make_dirs.h"
#include "storage/mount_dirs.h"

namespace ts::storage {

fs_info_t fs_info_array[FS_NUM] = {};

namespace {

constexpr const char k_type_disk[] = "disk";
// Room for the homes of any VSD id.
constexpr int k_home_size = 64;

struct fixed_row {
    unsigned index;
    const char *mntp;
    const char *name;
};

// The rows whose directory is the same for every VSD, in the order they are
// filled.
constexpr fixed_row k_fixed_rows[] = {
    {FS_LOCAL_SATA0, k_mnt_sata0, "sata0"}, {FS_LOCAL_USB0, k_mnt_usb0, "usb0"},
    {FS_LOCAL_USB1, k_mnt_usb1, "usb1"},    {FS_LOCAL_SATA1, k_mnt_sata1, "sata1"},
    {FS_LOCAL_SD0, k_mnt_sd0, "sd0"},       {FS_LOCAL_STORAGE, "/mnt/storage", "storage"},
    {FS_LOCAL_NFS, "/mnt/nfs", "nfs"},
};

// Every local row is a read-write disk; whether its directory could be made
// does not stop start-up (the message says it).
void fill_row(unsigned index, const char *mntp, const char *name)
{
    (void)init_fs_info_array(index, mntp, name, k_type_disk, k_flag_rw);
}

}  // namespace

int init_fs_info_array(unsigned index, const char *mntp, const char *prefix, const char *type,
                       const char *flag)
{
    if (index >= FS_NUM || mntp == nullptr || prefix == nullptr || type == nullptr ||
        flag == nullptr)
        return -EINVAL;
    fs_info_t &row = fs_info_array[index];
    std::memset(&row, 0, sizeof row);
    std::snprintf(row.prefix, sizeof row.prefix, "%s:", prefix);
    ts::copy_cut(row.mntp, sizeof row.mntp, mntp, sizeof row.mntp - 1);
    ts::copy_cut(row.type, sizeof row.type, type, sizeof row.type - 1);
    ts::copy_cut(row.flag, sizeof row.flag, flag, sizeof row.flag - 1);
    row.support = static_cast<int8_t>(get_fs_support(index));
    // Whatever is there already counts as made, unless its path is one that
    // another user could steer: the table hands it on to every caller.
    const int saved = errno;
    const dir_outcome made = make_dir(mntp);
    if (made == dir_outcome::refused || (made == dir_outcome::not_there && errno != EEXIST)) {
        const int err = errno;
        FSUI_LOG(fsui_level::error, "mkdir %s fail(%s)\n", mntp, std::strerror(err));
        return -err;
    }
    errno = saved;
    return 0;
}

}  // namespace ts::storage

using namespace ts::storage;

extern "C" {

int init_fs_info(void)
{
    char conf[k_support_list_size];
    const int r = fs_find_cli_support(conf, sizeof conf);
    if (r != 0 && r != -2)
        return r;
    init_fs_support();
    if (r == 0) {
        FSUI_LOG(fsui_level::info, "cli support: %s\n", conf);
        set_fs_support(conf);
    }

    char flash_home[k_home_size];
    char home[k_home_size];
    if (fs_get_flash_home(flash_home, sizeof flash_home) != 0)
        return -1;
    if (fs_get_vsd_data2_by_id(fs_get_vsdid(), home, sizeof home) != 0)
        return -1;
    fill_row(FS_LOCAL_FLASH, flash_home, "flash");
    fill_row(FS_LOCAL_FLASH2, home, "flash2");
    fill_row(FS_LOCAL_INSTALL, "/install", "install");

    if (const int changed = chdir_fixed(flash_home); changed < 0)
        return changed;
    // Which VSD the process is in changes none of the rows that follow, but
    // a working directory that cannot be read stops start-up.
    if (fs_in_vsd0() < 0)
        return -1;
    for (const fixed_row &row : k_fixed_rows)
        fill_row(row.index, row.mntp, row.name);

    if (fs_get_tmp_home(home, sizeof home) != 0)
        return -1;
    fill_row(FS_LOCAL_TMP, home, "tmp");
    return 0;
}

void get_filelist(char *pname, unsigned long *idx)
{
    if (pname != nullptr && idx != nullptr && *idx == 0)
        std::strcpy(pname, "example");
}

}  // extern "C"
