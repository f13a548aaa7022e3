// The collection's own diagnostic log and the dump of its state.
#include <techsupport/kx_syslog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "collect/collect_internal.h"
#include "internal/fixed_text.h"
#include "internal/list.h"

namespace {

// The log is emptied before a record once it has grown to this size.
constexpr off_t k_log_limit = 50001;

void append_record(const char *path, const char *record, std::size_t len)
{
    // The size of the file we hold, not of whatever the path names by now.
    struct stat st {};
    ts::unique_fd fd(tech_collect_open_file(path, O_RDWR | O_CREAT | O_APPEND, &st));
    if (!fd)
        return;
    if (st.st_size >= k_log_limit)
        (void)!::ftruncate(fd.get(), 0);
    (void)!::write(fd.get(), record, len);
}

}  // namespace

void tech_collect_dbg(const char *fmt, ...)
{
    const char *path = g_tech_exper_collect.log_path;
    if (path[0] == '\0' || fmt == nullptr)
        return;
    char record[k_collect_text_size] = {};
    syslog_get_current_time(record, sizeof record, 2);
    std::size_t stamp = ::strnlen(record, sizeof record - 1);
    va_list args;
    va_start(args, fmt);
    std::size_t text = ts::format_cut(record + stamp, sizeof record - stamp, fmt, args);
    va_end(args);
    append_record(path, record, stamp + text);
}

void tech_collect_info_dump()
{
    const tech_info_file_t &st = g_tech_exper_collect;
    tech_collect_dbg("**************** dump collect file info ***********************\r\n");
    tech_collect_dbg("collect file init flag: %d.\r\n", st.init_flag ? 1 : 0);
    tech_collect_dbg("collect file pkg name: %s.\r\n", st.pkg_name);
    tech_collect_dbg("collect file module name: %s.\r\n", st.mdl_name);
    tech_collect_dbg("collect file root dir: %s.\r\n", st.root_dir);
    tech_collect_dbg("collect file root dir exist: %d.\r\n", st.root_dir_exist ? 1 : 0);
    tech_collect_dbg("collect file: %s.\r\n", st.file_dir_date);
    tech_collect_dbg("collect file dir: %s.\r\n", st.file_dir);
    tech_collect_dbg("collect file seq %d.\r\n", st.file_seq);
    tech_collect_dbg("collect file pkg num: %d.\r\n", st.file_num);
    tech_collect_dbg("collect file log path: %s.\r\n", st.log_path);
    if (st.file_num > 0) {
        tech_collect_dbg("collect file list\r\n");
        int number = 0;
        const list_head *head = &st.file_list;
        for (list_head *node = head->next; node != head; node = node->next)
            tech_collect_dbg("file seq [%d], path: %s. \r\n", ++number,
                             TS_LIST_ENTRY(node, tech_file_info_t, list)->file_dir);
    }
    tech_collect_dbg("**************** end ***********************\r\n");
}
