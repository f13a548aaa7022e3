// The virtual storage table: remote transfer methods, which have a prefix
// but no directory.
#include <techsupport/fsui.h>

#include <cstdio>
#include <cstring>

#include "internal/fixed_text.h"
#include "storage/storage_table.h"

namespace ts::storage {
namespace {

// Kinds from FS_VIR_TFTP up to but not including FS_VIR_NUM; the count sizes both arrays and
// bounds the index check.
constexpr int k_virfs_rows = FS_VIR_NUM - FS_VIR_TFTP;

// Row v - FS_VIR_TFTP holds virtual kind v; zero until init_virfs_info.
virfs_info_t virfs_info_array[k_virfs_rows] = {};

constexpr const char k_xmodem[] = "xmodem";
constexpr const char k_network[] = "network";

struct virfs_kind {
    const char *name;
    const char *type;
};

// Paired with the rows by position, so the order must follow the virtual kinds; a kind without an
// entry here would leave a null name for init_virfs_info to format.
constexpr virfs_kind k_virfs_kinds[k_virfs_rows] = {
    {"tftp", k_network},   {"oobtftp", k_network}, {"ftp", k_network},
    {"oobftp", k_network}, {k_xmodem, k_xmodem},
};

}  // namespace
}  // namespace ts::storage

extern "C" {

void init_virfs_info(void)
{
    for (int i = 0; i < ts::storage::k_virfs_rows; ++i) {
        virfs_info_t &row = ts::storage::virfs_info_array[i];
        std::memset(&row, 0, sizeof row);
        // The stored prefix includes the colon: "ftp" becomes "ftp:".
        std::snprintf(row.prefix, sizeof row.prefix, "%s:", ts::storage::k_virfs_kinds[i].name);
        ts::copy_cut(row.type, sizeof row.type, ts::storage::k_virfs_kinds[i].type,
                     sizeof row.type - 1);
        ts::copy_cut(row.flag, sizeof row.flag, ts::storage::k_flag_rw, sizeof row.flag - 1);
    }
}

int loop_for_virfs(virfs_func_t fs_func)
{
    if (fs_func == nullptr)
        return -1;
    // A negative result ends the walk and is passed on; zero and positive results let it continue.
    for (virfs_info_t &row : ts::storage::virfs_info_array)
        if (const int r = fs_func(&row); r < 0)
            return r;
    return 0;
}

char *get_virfs_prefix_index(int index)
{
    // An index below FS_VIR_TFTP wraps to a large unsigned value, so one comparison refuses both
    // ends; FS_VIR_TFTP + 2 gives row 2, "ftp:" once filled.
    const unsigned row = static_cast<unsigned>(index) - FS_VIR_TFTP;
    return row < static_cast<unsigned>(ts::storage::k_virfs_rows)
               ? ts::storage::virfs_info_array[row].prefix
               : nullptr;
}

}  // extern "C"
