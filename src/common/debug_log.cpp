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

#include "common/known_file.h"
#include "common/runtime_names.h"
#include "internal/fd_io.h"
#include "internal/fixed_text.h"
#include "internal/time_stamp.h"
#include "internal/tmp_root.h"
#include "internal/unique_fd.h"

namespace ts::common {
namespace {

// root + "/" + k_log_path, in a path of k_path_size bytes.
constexpr auto k_log_path = join_names(k_service_dir, "/", k_debug_log);
constexpr std::size_t k_path_size = 512;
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

// The log opened for appending in its checked directory, which is made when
// missing: never through a link, never a FIFO that would block the module,
// never in a directory that another user could steer; in one system call
// while it is the file the last walk opened (common/known_file.h). A root
// too long for the log's 512-byte path has no log, as when its path was
// built by text.
unique_fd open_log(opened_file *opened) noexcept
{
    const char *root = tmp_root();
    if (std::strlen(root) + sizeof k_log_path.text >= k_path_size)
        return unique_fd();
    // O_NONBLOCK stays: a regular file ignores it, and leaving it saves two
    // system calls on every record.
    return unique_fd(reopen_runtime_file(
        root, k_log_path.text, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0644, true, opened));
}

void append_record(const char *record, std::size_t len) noexcept
{
    // The size of the file we opened, not of whatever the path names now.
    opened_file st;
    unique_fd log = open_log(&st);
    if (!log)
        return;
    if (st.size > k_log_cap && ::ftruncate(log.get(), 0) != 0) {
        // Still append: a record in a long log beats no record.
    }
    // One write, so that records of different writers never interleave.
    retry_eintr([&] { return ::write(log.get(), record, len); });
}

}  // namespace

void log_failed_in(const char *func, int line) noexcept
{
    tech_ds_debug("tech-ds-lib: failed in func: %s, line: %d\n", func, line);
}

void log_open_failed(const char *path, int err) noexcept
{
    tech_ds_debug("tech-ds-lib: pid(%d) open file: %s fail, err(%d): %s.\r\n", ::getpid(), path,
                  err, std::strerror(err));
}

}  // namespace ts::common

extern "C" {

void tech_ds_debug(const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    ts::common::errno_keeper keep;

    char message[ts::common::k_message_buf];
    std::va_list args;
    va_start(args, fmt);
    std::size_t message_len = ts::format_cut(message, sizeof message, fmt, args);
    va_end(args);
    message_len = std::min(message_len, ts::common::k_message_max);

    char stamp[ts::k_time_stamp_len + 1];
    if (!ts::time_stamp(std::time(nullptr), stamp))
        return;  // a record without its stamp would break the file's layout

    char record[ts::k_time_stamp_len + ts::common::k_message_max];
    std::memcpy(record, stamp, ts::k_time_stamp_len);
    std::memcpy(record + ts::k_time_stamp_len, message, message_len);
    ts::common::append_record(record, ts::k_time_stamp_len + message_len);
}

}  // extern "C"
