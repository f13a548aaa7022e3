// The day check: one module directory per local date, listed when the date
// changes (a clock set back counts as a change too).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "collect/collect_internal.h"
#include "internal/fixed_text.h"
#include "internal/list.h"

namespace ts::collect {
namespace {

constexpr const char *k_level_failed = "create dir %s fail.\r\n";

// Sets st.file_dir to base/piece and creates it. A path that would not fit
// file_dir is refused; either way the record shows it.
bool make_level(tech_info_file_t &st, std::string_view base, const char *piece,
                const char *failed_format) noexcept
{
    char path[k_text_size];
    bool fits = join_path(path, {base, "/", piece});
    if (fits)
        copy_cut(st.file_dir, sizeof st.file_dir, path, sizeof st.file_dir - 1);
    if (!fits || create_dir(st, path) != 0) {
        record(st, failed_format, path);
        return false;
    }
    return true;
}

// root_dir/date, then the package level when there is one, then the module.
bool make_module_dir(tech_info_file_t &st, const char *today) noexcept
{
    if (!make_level(st, st.root_dir, today, "create %s dir fail.\r\n"))
        return false;
    record(st, "create dir %s success.\r\n", st.file_dir);
    return (st.pkg_name[0] == '\0' || make_level(st, st.file_dir, st.pkg_name, k_level_failed)) &&
           make_level(st, st.file_dir, st.mdl_name, k_level_failed);
}

}  // namespace

void get_date(char *cur_date) noexcept
{
    if (cur_date == nullptr)
        return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return;
    std::snprintf(cur_date, k_date_size, "%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
}

int check_day(tech_info_file_t &st) noexcept
{
    char today[k_date_size] = {};
    get_date(today);
    if (std::strcmp(today, st.file_dir_date) == 0)
        return 0;
    record(st, "cur tm date is %s, file dir date is %s. \r\n", today, st.file_dir_date);
    if (!make_module_dir(st, today))
        return -1;

    auto *entry = static_cast<tech_file_info_t *>(std::calloc(1, sizeof(tech_file_info_t)));
    if (entry == nullptr) {
        record(st, "malloc tech_file_info fail, size: %d.\r\n",
               static_cast<int>(sizeof(tech_file_info_t)));
        return -1;
    }
    copy_cut(st.file_dir_date, sizeof st.file_dir_date, today, sizeof today - 1);
    std::memcpy(entry->file_dir, st.file_dir, sizeof entry->file_dir);
    list_add_tail(&entry->list, &st.file_list);
    st.file_seq = 0;
    st.file_num += 1;
    drop_old_dirs(st);
    dump_state(st);
    return 0;
}

}  // namespace ts::collect
