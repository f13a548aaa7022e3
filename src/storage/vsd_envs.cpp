// The environment through which a process started for a VSD finds its
// directories.
#include <techsupport/fsui.h>

#include <cstdio>
#include <cstdlib>

#include "storage/vsd_homes.h"

namespace ts::storage {
namespace {

constexpr int k_value_size = 128;

// setenv that replaces any earlier value: false with errno on failure.
bool set_var(const char *name, const char *value) noexcept
{
    return ::setenv(name, value, 1) == 0;
}

}  // namespace
}  // namespace ts::storage

extern "C" {

// The variables are set in a fixed order; a failure stops at once and the
// ones already set keep their new values.
int fs_set_vsd_envs(int vsdid)
{
    using ts::storage::give_numbered_home;
    if (vsdid < 0)
        return -1;
    char value[ts::storage::k_value_size];
    if (fs_get_vsd_home_by_id(vsdid, value, sizeof value) != 0 ||
        !ts::storage::set_var("HOME", value))
        return -1;
    // The library keeps its own runtime files below TMPDIR and follows the
    // root itself on purpose, so it must be a directory there and checked: a
    // home that is not there yet could still be made by anyone below /tmp.
    if (give_numbered_home(ts::storage::k_tmp_home_format, vsdid, value, sizeof value, 0,
                           ts::storage::home_need::made_dir) != 0 ||
        !ts::storage::set_var("TMPDIR", value))
        return -1;
    // The flash directory of a VSD process is its VSD home, "/" for VSD 0.
    if (fs_get_vsd_home_by_id(vsdid, value, sizeof value) != 0 ||
        !ts::storage::set_var("FLASHDIR", value))
        return -1;
    if (fs_get_vsd_data2_by_id(vsdid, value, sizeof value) != 0 ||
        !ts::storage::set_var("FLASHDIR2", value))
        return -1;
    if (give_numbered_home("/rootfs/vsd/%d", vsdid, value, sizeof value, 0) != 0 ||
        !ts::storage::set_var("ROOTFSDIR", value))
        return -1;
    std::snprintf(value, sizeof value, "%d", vsdid);
    return ts::storage::set_var("VSDID", value) ? 0 : -1;
}

}  // extern "C"
