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

namespace ts::collect {
namespace {

// The log is emptied before a record once it has grown to this size.
constexpr off_t k_log_limit = 50001;

void append_record(const tech_info_file_t &st, const char *text, std::size_t len) noexcept
{
    // The size of the file we hold, not of whatever the path names by now.
    common::opened_file status;
    unique_fd fd(open_file(st, st.log_path, O_RDWR | O_CREAT | O_APPEND, &status));
    if (!fd)
        return;
    if (status.size >= k_log_limit)
        (void)!::ftruncate(fd.get(), 0);
    (void)!::write(fd.get(), text, len);
}

}  // namespace

void record(const tech_info_file_t &st, const char *fmt, ...) noexcept
{
    // An empty log_path means that no log has been set up yet, and the record is dropped.
    if (st.log_path[0] == '\0' || fmt == nullptr)
        return;
    char text[k_text_size] = {};
    syslog_get_current_time(text, sizeof text, 2);
    // The stamp is at most 511 long, so at least one byte remains for the format's NUL. A
    // 20-character stamp leaves room for 491 characters of text; a longer text loses its end, line
    // break included.
    std::size_t stamp = ::strnlen(text, sizeof text - 1);
    va_list args;
    va_start(args, fmt);
    std::size_t len = format_cut(text + stamp, sizeof text - stamp, fmt, args);
    va_end(args);
    append_record(st, text, stamp + len);
}

// Each line is a record of its own with its own size check, so the log may be emptied in the
// middle of a dump.
void dump_state(const tech_info_file_t &st) noexcept
{
    record(st, "**************** dump collect file info ***********************\r\n");
    record(st, "collect file init flag: %d.\r\n", st.init_flag ? 1 : 0);
    record(st, "collect file pkg name: %s.\r\n", st.pkg_name);
    record(st, "collect file module name: %s.\r\n", st.mdl_name);
    record(st, "collect file root dir: %s.\r\n", st.root_dir);
    record(st, "collect file root dir exist: %d.\r\n", st.root_dir_exist ? 1 : 0);
    record(st, "collect file: %s.\r\n", st.file_dir_date);
    record(st, "collect file dir: %s.\r\n", st.file_dir);
    record(st, "collect file seq %d.\r\n", st.file_seq);
    record(st, "collect file pkg num: %d.\r\n", st.file_num);
    record(st, "collect file log path: %s.\r\n", st.log_path);
    // In a zeroed state the list head's links are null, so the list is walked only once entries
    // are counted.
    if (st.file_num > 0) {
        record(st, "collect file list\r\n");
        // Position in the list from 1, oldest directory first, because new days are added at the
        // tail; it is unrelated to file_seq.
        int number = 0;
        const list_head *head = &st.file_list;
        for (list_head *node = head->next; node != head; node = node->next)
            record(st, "file seq [%d], path: %s. \r\n", ++number,
                   TS_LIST_ENTRY(node, tech_file_info_t, list)->file_dir);
    }
    record(st, "**************** end ***********************\r\n");
}

}  // namespace ts::collect
