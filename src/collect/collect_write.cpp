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

namespace ts::collect {
namespace {

// st.file_dir + "/%d.txt" of number into path; false when it would not fit.
bool numbered_path(const tech_info_file_t &st, char (&path)[k_text_size], int number) noexcept
{
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    std::string_view text(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
    return join_path(path, {st.file_dir, "/", text, ".txt"});
}

void record_unopenable(const tech_info_file_t &st, const char *path) noexcept
{
    record(st, "open dump file %s fail.\r\n", path);
}

int open_text_file(const tech_info_file_t &st, const char *path, int flags,
                   common::opened_file *opened = nullptr) noexcept
{
    return open_file(st, path, O_RDWR | O_APPEND | flags, opened);
}

// The current file opened for the next text, or an empty descriptor when it
// is missing (or not a file we may append to) or has reached the limit. The
// size is taken from the descriptor, so it is that of the file written.
unique_fd open_current(const tech_info_file_t &st, const char *path) noexcept
{
    common::opened_file status;
    unique_fd fd(open_text_file(st, path, 0, &status));
    if (fd && status.size >= k_file_limit)
        fd.reset();
    return fd;
}

void write_text(tech_info_file_t &st, const char *fmt, std::va_list args) noexcept
{
    if (check_day(st) != 0) {
        dump_state(st);
        return;
    }
    char path[k_path_size] = {};
    unique_fd file;
    if (choose_file(st, path, file) != 0) {
        dump_state(st);
        return;
    }
    char text[k_text_size];
    std::size_t len = format_cut(text, sizeof text, fmt, args);
    if (!file)
        file.reset(open_text_file(st, path, O_CREAT));
    if (!file) {
        record_unopenable(st, path);
        dump_state(st);
        return;
    }
    (void)!::write(file.get(), text, len);
}

}  // namespace

int choose_file(tech_info_file_t &st, char *file_path, unique_fd &file) noexcept
{
    char path[k_text_size];
    if (numbered_path(st, path, st.file_seq)) {
        file = open_current(st, path);
        if (file) {
            copy_cut(file_path, k_path_size, path, k_path_size - 1);
            return 0;
        }
    }
    if (space_check(st) != 0)
        return -1;
    if (!numbered_path(st, path, st.file_seq + 1)) {
        record_unopenable(st, path);
        return -1;
    }
    st.file_seq += 1;
    copy_cut(file_path, k_path_size, path, k_path_size - 1);
    record(st, "dump new file is %s.\r\n", file_path);
    dump_state(st);
    return 0;
}

}  // namespace ts::collect

extern "C" {

void tech_collect_dump(const char *fmt, ...)
{
    tech_info_file_t &st = g_tech_exper_collect;
    if (!st.init_flag || fmt == nullptr)
        return;
    ts::collect::mutex_lock(g_tech_exper_mutex);
    va_list args;
    va_start(args, fmt);
    ts::collect::write_text(st, fmt, args);
    va_end(args);
    ts::collect::mutex_unlock(g_tech_exper_mutex);
}

}  // extern "C"
