// The etc, var and kxcfg homes of a VSD, kept below "/data/.rootfs/" and
// made with their parents on first use, by direct directory calls (no
// shell), each level checked as the other homes are.
#include <techsupport/fsui.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "storage/make_dirs.h"

namespace ts::storage {
namespace {

struct rootfs_home {
    const char *vsd0;    // the home of VSD 0, with its trailing "/"
    const char *others;  // the base that the id of any other VSD follows
};

constexpr rootfs_home k_etc_home{"/data/.rootfs/etc/", "/data/.rootfs/etc/vsd/"};
constexpr rootfs_home k_var_home{"/data/.rootfs/var/", "/data/.rootfs/var/vsd/"};
constexpr rootfs_home k_kxcfg_home{"/data/.rootfs/kx_cfg/", "/data/.rootfs/kx_cfg/vsd/"};

// The base plus 3 leaves room for ids of up to two digits and the NUL.
constexpr int k_room_beyond_base = 3;

int give_rootfs_home(const rootfs_home &home, char *buf, int len) noexcept
{
    if (buf == nullptr)
        return -1;
    const int id = fs_get_vsdid();
    if (id < 0)
        return -1;
    const char *base = id == 0 ? home.vsd0 : home.others;
    if (len < static_cast<int>(std::strlen(base)) + k_room_beyond_base)
        return -1;
    char path[64];
    const int n = id == 0 ? std::snprintf(path, sizeof path, "%s", base)
                          : std::snprintf(path, sizeof path, "%s%d", base, id);
    if (n < 0 || n >= len || n >= static_cast<int>(sizeof path))
        return -1;
    // Only a missing level is made, each one checked on the way; how the
    // making went is not looked at, but a path that another user could
    // steer is not handed on.
    const int saved = errno;
    const bool refused = make_dirs(path) == dir_outcome::refused;
    errno = saved;
    if (refused)
        return -1;
    std::memcpy(buf, path, static_cast<std::size_t>(n) + 1);
    return 0;
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int fs_get_etc_home_from_data(char *etc_home, int len)
{
    return ts::storage::give_rootfs_home(ts::storage::k_etc_home, etc_home, len);
}

int fs_get_var_home_from_data(char *var_home, int len)
{
    return ts::storage::give_rootfs_home(ts::storage::k_var_home, var_home, len);
}

int fs_get_kxcfg_home_from_data(char *kxcfg_home, int len)
{
    return ts::storage::give_rootfs_home(ts::storage::k_kxcfg_home, kxcfg_home, len);
}

}  // extern "C"
