// The collection write: each text is appended to the current numbered file
// of today's module directory, which is rotated once it has reached the size
// limit and the space check allows a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>

#include "collect/collect_internal.h"
#include "internal/fixed_text.h"

namespace {

// file_dir + "/%d.txt" of number into path; false when it would not fit.
bool numbered_path(char (&path)[k_collect_text_size], int number)
{
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    std::string_view text(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
    return tech_collect_join_path(path, {g_tech_exper_collect.file_dir, "/", text, ".txt"});
}

void record_unopenable(const char *path)
{
    tech_collect_dbg("open dump file %s fail.\r\n", path);
}

int open_text_file(const char *path, int flags, struct stat *opened = nullptr)
{
    return tech_collect_open_file(path, O_RDWR | O_APPEND | flags, opened);
}

// The current file opened for the next text, or an empty descriptor when it
// is missing (or not a file we may append to) or has reached the limit. The
// size is taken from the descriptor, so it is that of the file written.
ts::unique_fd open_current(const char *path)
{
    struct stat st {};
    ts::unique_fd fd(open_text_file(path, 0, &st));
    if (fd && st.st_size >= k_collect_file_limit)
        fd.reset();
    return fd;
}

void write_text(const char *fmt, std::va_list args)
{
    if (tech_collect_chk_file_dir() != 0) {
        tech_collect_info_dump();
        return;
    }
    char path[k_collect_path_size] = {};
    ts::unique_fd file;
    if (tech_collect_get_dump_file(path, file) != 0) {
        tech_collect_info_dump();
        return;
    }
    char text[k_collect_text_size];
    std::size_t len = ts::format_cut(text, sizeof text, fmt, args);
    if (!file)
        file.reset(open_text_file(path, O_CREAT));
    if (!file) {
        record_unopenable(path);
        tech_collect_info_dump();
        return;
    }
    (void)!::write(file.get(), text, len);
}

}  // namespace

int tech_collect_get_dump_file(char *file_path, ts::unique_fd &file)
{
    tech_info_file_t &st = g_tech_exper_collect;
    char path[k_collect_text_size];
    if (numbered_path(path, st.file_seq)) {
        file = open_current(path);
        if (file) {
            ts::copy_cut(file_path, k_collect_path_size, path, k_collect_path_size - 1);
            return 0;
        }
    }
    if (tech_collect_cal_dir_size() != 0)
        return -1;
    if (!numbered_path(path, st.file_seq + 1)) {
        record_unopenable(path);
        return -1;
    }
    st.file_seq += 1;
    ts::copy_cut(file_path, k_collect_path_size, path, k_collect_path_size - 1);
    tech_collect_dbg("dump new file is %s.\r\n", file_path);
    tech_collect_info_dump();
    return 0;
}

extern "C" TECHSUPPORT_API void tech_collect_dump(const char *fmt, ...)
{
    if (!g_tech_exper_collect.init_flag || fmt == nullptr)
        return;
    tech_collect_mutex_lock();
    va_list args;
    va_start(args, fmt);
    write_text(fmt, args);
    va_end(args);
    tech_collect_mutex_unlock();
}
