// Lookups in the storage table. Every text given back points into the
// table. Readers take no lock: the table changes only in init_fs_info.
#include <techsupport/fsui.h>

#include <cstring>

#include "storage/storage_table.h"

using ts::storage::fs_info_array;

namespace ts::storage {
namespace {

// The first row, in index order, whose field equals the start of text over
// the field's whole length: a plain text comparison that knows nothing of
// path components, so an empty (unfilled) field begins every text.
template <std::size_t N>
fs_info_t *first_row_beginning(const char *text, char (fs_info_t::*field)[N]) noexcept
{
    if (text == nullptr)
        return nullptr;
    for (fs_info_t &row : fs_info_array) {
        const char *value = row.*field;
        if (std::strncmp(value, text, ::strnlen(value, N)) == 0)
            return &row;
    }
    return nullptr;
}

fs_info_t *row_at(int index) noexcept
{
    // A negative index wraps to a large unsigned value and is refused too.
    return static_cast<unsigned>(index) < FS_NUM ? &fs_info_array[index] : nullptr;
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int loop_for_fs(fs_func_t fs_func)
{
    if (fs_func == nullptr)
        return -1;
    for (fs_info_t &row : fs_info_array)
        if (const int r = fs_func(&row); r < 0)
            return r;
    return 0;
}

char *get_fs_prefix_index(int index)
{
    fs_info_t *row = ts::storage::row_at(index);
    return row != nullptr ? row->prefix : nullptr;
}

char *get_fs_mntp_index(int index)
{
    fs_info_t *row = ts::storage::row_at(index);
    return row != nullptr ? row->mntp : nullptr;
}

char *get_fs_mntp_fullpath(const char *fullpath)
{
    fs_info_t *row = ts::storage::first_row_beginning(fullpath, &fs_info_t::mntp);
    return row != nullptr ? row->mntp : nullptr;
}

char *get_fs_mntp_prefix(const char *prefix)
{
    fs_info_t *row = ts::storage::first_row_beginning(prefix, &fs_info_t::prefix);
    return row != nullptr ? row->mntp : nullptr;
}

char *get_fs_prefix_fullpath(const char *fullpath)
{
    fs_info_t *row = ts::storage::first_row_beginning(fullpath, &fs_info_t::mntp);
    return row != nullptr ? row->prefix : nullptr;
}

int get_fs_index_fullpath(const char *fullpath)
{
    fs_info_t *row = ts::storage::first_row_beginning(fullpath, &fs_info_t::mntp);
    return row != nullptr ? static_cast<int>(row - fs_info_array) : -1;
}

}  // extern "C"
