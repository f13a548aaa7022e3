// The home of each VSD on every storage, the directory given back to the
// caller and created one level deep on the way (errno kept). A home whose
// path another user could steer (a link on the way, a level of theirs or
// open to them) is refused, never handed on.
#include "storage/vsd_homes.h"

#include <techsupport/fsui.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/make_dirs.h"

namespace ts::storage {
namespace {

// Creates path and copies it into buf. The caller has checked that it fits.
int give_home(const char *path, char *buf, home_need need = home_need::path) noexcept
{
    const int saved = errno;
    const dir_outcome made = make_dir(path);
    errno = saved;
    if (made == dir_outcome::refused ||
        (need == home_need::made_dir && made != dir_outcome::usable))
        return -1;
    std::strcpy(buf, path);
    return 0;
}

}  // namespace

int give_numbered_home(const char *fmt, int id, char *buf, int len, int min_len,
                       home_need need) noexcept
{
    if (buf == nullptr || len < min_len)
        return -1;
    char path[64];
    const int n = std::snprintf(path, sizeof path, fmt, id);
    if (n < 0 || n >= len || n >= static_cast<int>(sizeof path))
        return -1;
    return give_home(path, buf, need);
}

}  // namespace ts::storage

using ts::storage::give_home;
using ts::storage::give_numbered_home;

extern "C" {

int fs_get_data_home(char *data_home, int len)
{
    if (data_home == nullptr || len < 6)
        return -1;
    return give_home("/data", data_home);
}

int fs_get_vsd_home_by_id(int id, char *vsd_home, int len)
{
    if (vsd_home == nullptr || id < 0)
        return -1;
    if (id == 0)
        return len < 2 ? -1 : give_home("/", vsd_home);
    return give_numbered_home("/data/var/run/vsd/%d", id, vsd_home, len, 21);
}

int fs_get_vsd_data2_by_id(int id, char *vsd_home, int len)
{
    if (vsd_home == nullptr || id < 0)
        return -1;
    if (id == 0)
        return len < 7 ? -1 : give_home("/data2", vsd_home);
    return give_numbered_home("/data2/var/run/vsd/%d", id, vsd_home, len, 22);
}

int fs_get_flash_home(char *flash_home, int len)
{
    const int id = fs_get_vsdid();
    if (id < 0)
        return -1;
    return id == 0 ? fs_get_data_home(flash_home, len) : fs_get_vsd_home_by_id(id, flash_home, len);
}

int fs_get_tmp_home(char *tmp_home, int len)
{
    const int id = fs_get_vsdid();
    if (id < 0)
        return -1;
    return give_numbered_home(ts::storage::k_tmp_home_format, id, tmp_home, len, 12);
}

int fs_get_vsd_home(char *vsd_home, int len)
{
    const int id = fs_get_vsdid();
    if (id < 0)
        return -1;
    return fs_get_vsd_home_by_id(id, vsd_home, len);
}

int fs_get_rootfs_home(char *rootfs_home, int len)
{
    if (rootfs_home == nullptr || len < 8)
        return -1;
    return give_home("/rootfs", rootfs_home);
}

}  // extern "C"
