// The shared dump-file list: a text file below the temporary root to which
// every process appends one line per registration, serialised between
// processes by a record lock on a separate lock file that is never waited for.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/open_file.h"
#include "internal/unique_fd.h"

namespace {

constexpr char k_list_name[] = "/mng/tech_support/.tech_dump.txt";
constexpr char k_lock_name[] = "/mng/tech_support/.tech_dump.lock";
constexpr std::size_t k_line_max = 510;  // characters of a line, line feed not counted

using runtime_path = char[512];

// Opens a file of the list below the temporary root, never through a
// symbolic link planted there. path receives the path tried, empty when it
// could not be placed.
int open_runtime_file(const char *name, int flags, runtime_path &path) noexcept
{
    std::memset(path, 0, sizeof path);
    tech_ds_make_tmp_file(name, path, sizeof path);
    int fd = ts::common::open_file(path, flags | O_NOFOLLOW, 0777);
    if (fd < 0)
        tech_ds_debug("tech-ds-lib: pid(%d) open file: %s fail, err: %s.\r\n", ::getpid(), path,
                      std::strerror(errno));
    return fd;
}

}  // namespace

extern "C" int tech_ds_lock_dumpfile(void)
{
    runtime_path path;
    ts::unique_fd lock(open_runtime_file(k_lock_name, O_RDWR | O_CREAT, path));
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

extern "C" int tech_ds_open_dumpfile(void)
{
    runtime_path path;
    return open_runtime_file(k_list_name, O_RDWR | O_CREAT | O_APPEND | O_SYNC, path);
}

extern "C" int tech_ds_write_dumpfile(const char *dumpfile, size_t len)
{
    if (dumpfile == nullptr)
        return -1;
    if (len > k_line_max) {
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
    // The line is the text up to len characters (or its NUL), then a line feed.
    char line[k_line_max + 1];
    std::size_t text_len = ::strnlen(dumpfile, len);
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
