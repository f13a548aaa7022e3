// The diagnostic log: one time-stamped record per call, appended to a file
// that every process linking the library shares. Nothing is buffered in the
// process and nothing is locked: each record is a single append-mode write,
// so records of different writers never interleave.
#include "common/debug_log.h"

#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/open_file.h"
#include "internal/fixed_text.h"
#include "internal/time_stamp.h"
#include "internal/tmp_root.h"
#include "internal/unique_fd.h"

namespace {

constexpr char k_log_name[] = "/mng/tech_support/.tech_ds_dbg.txt";
constexpr std::size_t k_message_buf = 512;  // formatting keeps 511 characters
constexpr std::size_t k_message_max = 495;  // of which a record keeps these
constexpr off_t k_log_cap = 131072;         // larger than this: emptied first

// Records are written from failure paths whose callers go on to report
// errno, so writing one must not change it.
class errno_keeper {
public:
    errno_keeper() noexcept : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;

private:
    int saved_;
};

// Not through a symbolic link: the root may be a shared directory, and a
// planted link must not make us append to or truncate another file.
int open_log(const char *path) noexcept
{
    return ts::common::open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0777);
}

// The log opened for appending, its directories made when missing. The open
// itself tells whether they are there, so a record costs no separate
// directory test; only a missing directory sends us the long way round.
ts::unique_fd open_log_placed() noexcept
{
    char path[512];
    if (!ts::join_fits(path, sizeof path, {ts::tmp_root(), k_log_name}))
        return ts::unique_fd();
    ts::unique_fd log(open_log(path));
    if (log || errno != ENOENT)
        return log;
    char placed[512] = {};
    tech_ds_make_tmp_file(k_log_name, placed, sizeof placed);
    if (placed[0] == '\0')
        return ts::unique_fd();
    return ts::unique_fd(open_log(placed));
}

void append_record(const char *record, std::size_t len) noexcept
{
    ts::unique_fd log = open_log_placed();
    if (!log)
        return;
    // The size of the file we opened, not of whatever the path names now.
    struct stat st {};
    if (::fstat(log.get(), &st) == 0 && st.st_size > k_log_cap && ::ftruncate(log.get(), 0) != 0) {
        // Still append: a record in a long log beats no record.
    }
    while (::write(log.get(), record, len) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace ts::common {

void log_failed_in(const char *func, int line) noexcept
{
    tech_ds_debug("tech-ds-lib: failed in func: %s, line: %d\n", func, line);
}

}  // namespace ts::common

extern "C" void tech_ds_debug(const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    errno_keeper keep;

    char message[k_message_buf];
    std::va_list args;
    va_start(args, fmt);
    std::size_t message_len = ts::format_cut(message, sizeof message, fmt, args);
    va_end(args);
    message_len = std::min(message_len, k_message_max);

    char stamp[ts::k_time_stamp_len + 1];
    if (!ts::time_stamp(std::time(nullptr), stamp))
        return;  // a record without its stamp would break the file's layout

    char record[ts::k_time_stamp_len + k_message_max];
    std::memcpy(record, stamp, ts::k_time_stamp_len);
    std::memcpy(record + ts::k_time_stamp_len, message, message_len);
    append_record(record, ts::k_time_stamp_len + message_len);
}
