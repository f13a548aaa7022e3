// The shared dump-file list: a text file below the temporary root to which
// every process appends one line per registration, serialised between
// processes by a record lock on a separate lock file that is never waited for.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "common/known_file.h"
#include "common/runtime_dir.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/tmp_root.h"
#include "internal/unique_fd.h"

namespace ts::common {
namespace {

constexpr const auto &k_dir = k_service_dir.text;
constexpr const auto &k_list_file = k_dump_list.text;
constexpr const auto &k_lock_file = k_dump_lock.text;
// Characters of the text that a line keeps, its line feed not counted; a
// length past it refuses the line.
constexpr std::size_t k_line_max = 510;
// A lock file that anyone but its owner may open can be locked by them: a
// read lock of another user would refuse every module's write lock.
constexpr mode_t k_lock_mode = 0600;
constexpr mode_t k_list_mode = 0644;

using runtime_path = char[512];

// A lock file is ours alone: owned by us and open to nobody else. Anything
// else is reported once and fails like an open that was refused.
bool lock_file_is_private(const char *root, const opened_file &st) noexcept
{
    if (st.owner == ::geteuid() && (st.mode & 077) == 0)
        return true;
    char relative[sizeof k_dir + sizeof k_lock_file];
    join_fits(relative, sizeof relative, {k_dir, "/", k_lock_file});
    report_runtime_file(root, relative, st.owner, st.mode,
                        st.owner != ::geteuid() ? "a lock file owned by another user"
                                                : "a lock file that others may open");
    errno = EPERM;
    return false;
}

// Opens a file of the list in its checked directory below the temporary
// root (made when missing), never through a link or a FIFO planted there,
// in one system call while it is the file the last walk opened
// (common/known_file.h); the lock file only when it is private. path
// receives the path for the records: empty when it does not fit or the
// directory could not be had.
enum class list_file { list, lock };

int open_list_file(list_file which, int flags, runtime_path &path) noexcept
{
    std::memset(path, 0, sizeof path);
    const char *root = tmp_root();
    const bool lock = which == list_file::lock;
    const char *file = lock ? k_lock_file : k_list_file;
    char relative[sizeof k_dir + sizeof k_lock_file];
    unique_fd fd;
    opened_file st;
    if (!join_fits(path, sizeof path, {root, "/", k_dir, "/", file}) ||
        !join_fits(relative, sizeof relative, {k_dir, "/", file}))
        errno = ENAMETOOLONG;
    else {
        fd.reset(reopen_runtime_file(root, relative, flags, lock ? k_lock_mode : k_list_mode, true,
                                     &st));
        if (fd && lock && !lock_file_is_private(root, st))
            fd.reset();
    }
    if (!fd && path[0] != '\0') {
        // Whether it was the directory that failed: walked again only on
        // this path, which says no refusal twice.
        int err = errno;
        if (!runtime_dir(root, k_dir, false))
            path[0] = '\0';
        errno = err;
    }
    if (!fd)
        tech_ds_debug("tech-ds-lib: pid(%d) open file: %s fail, err: %s.\r\n", ::getpid(), path,
                      std::strerror(errno));
    return fd.release();
}

}  // namespace
}  // namespace ts::common

extern "C" {

int tech_ds_lock_dumpfile(void)
{
    ts::common::runtime_path path;
    ts::unique_fd lock(
        ts::common::open_list_file(ts::common::list_file::lock, O_RDWR | O_CREAT, path));
    if (!lock)
        return -1;
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    whole_file.l_start = 0;
    whole_file.l_len = 0;  // to the end, however long the file grows
    if (::fcntl(lock.get(), F_SETLK, &whole_file) != 0) {
        tech_ds_debug("tech-ds-lib: pid(%d) lock file: %s fail, err: %s.\r\n", ::getpid(), path,
                      std::strerror(errno));
        return -1;
    }
    return lock.release();
}

int tech_ds_open_dumpfile(void)
{
    ts::common::runtime_path path;
    return ts::common::open_list_file(ts::common::list_file::list, ts::common::k_append_sync_flags,
                                      path);
}

int tech_ds_write_dumpfile(const char *dumpfile, size_t len)
{
    if (dumpfile == nullptr)
        return -1;
    if (len > ts::common::k_line_max) {
        tech_ds_debug("tech-ds-lib: pid(%d) %s fail, dumpfile: [%s] is too long.\r\n", ::getpid(),
                      __func__, dumpfile);
        return -1;
    }
    ts::unique_fd list(tech_ds_open_dumpfile());
    if (!list) {
        tech_ds_debug("tech-ds-lib: pid(%d) %s fail, err: %s.\r\n", ::getpid(), __func__,
                      std::strerror(errno));
        return -1;
    }
    // len only decides whether the line is refused: the line is the text up
    // to its NUL, at most k_line_max characters of it, then a line feed.
    char line[ts::common::k_line_max + 1];
    std::size_t text_len = ::strnlen(dumpfile, ts::common::k_line_max);
    std::memcpy(line, dumpfile, text_len);
    line[text_len] = '\n';
    const int line_len = static_cast<int>(text_len + 1);
    if (tech_ds_write(list.get(), line, line_len) != line_len) {
        tech_ds_debug("tech-ds-lib: pid(%d) write file fail, err: %s.\r\n", ::getpid(),
                      std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // extern "C"
