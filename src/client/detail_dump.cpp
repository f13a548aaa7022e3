// The detail dump file of a detail event: opened at the event's first flush
// below the tech directory that the service named, kept open until the
// event ends, and written only while the file system keeps its free-space
// minimum.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/client_state.h"
#include "common/debug_log.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"

namespace ts::client {

int g_tech_mdl_dumpfd = k_dump_none;
char g_tech_dump_file[k_dump_file_size] = {};

namespace {

constexpr int k_stamp_size = 30;
constexpr std::size_t k_module_part_max = 32;
constexpr unsigned long k_space_unit = 1000;
constexpr mode_t k_dump_mode = 0644;

bool dump_file_exists() noexcept
{
    return ::access(g_tech_dump_file, F_OK) == 0;
}

void drop_vanished_dump() noexcept
{
    tech_moudle_close_dump_file(g_tech_mdl_dumpfd);
    g_tech_mdl_dumpfd = k_dump_gone;
}

}  // namespace

void reset_detail_dump() noexcept
{
    tech_moudle_close_dump_file(g_tech_mdl_dumpfd);
    g_tech_mdl_dumpfd = k_dump_none;
}

void close_detail_dump() noexcept
{
    if (g_tech_mdl_dumpfd >= 0)
        reset_detail_dump();
}

bool write_detail_dump(const char *text, std::size_t len) noexcept
{
    if (g_tech_mdl_dumpfd == k_dump_none) {
        int fd = tech_module_open_dump_file();
        if (fd < 0)
            return false;  // still none opened: the next flush tries again
        g_tech_mdl_dumpfd = fd;
    }
    if (g_tech_mdl_dumpfd == k_dump_gone)
        return true;
    if (!dump_file_exists()) {
        drop_vanished_dump();
        return true;
    }
    unsigned long left = tech_module_cal_dir_left_size(g_tech_root_dir);
    unsigned long needed = len / k_space_unit;
    if (needed > left || left - needed < g_tech_mini_space_size) {
        tech_ds_debug("tech-ds-lib(%d: %s) cal dir size: %lu, errno: %d.\r\n", ::getpid(),
                      g_tech_mdl_name, left, errno);
        g_tech_ds_errno = ENOSPC;
        return true;
    }
    int ret = tech_ds_sock_send_nbk(g_tech_mdl_dumpfd, text, static_cast<int>(len));
    if (ret < 0) {
        int err = errno;
        if (!dump_file_exists())
            drop_vanished_dump();
        tech_ds_debug("tech-ds-lib(%d: %s) send err: %d, ret: %d.\r\n", ::getpid(), g_tech_mdl_name,
                      err, ret);
    }
    return true;
}

}  // namespace ts::client

using namespace ts::client;

extern "C" int tech_module_open_dump_file(void)
{
    char stamp[k_stamp_size] = {};
    const char *module_part = std::strchr(g_tech_mdl_name, '/');
    if (tech_ds_gettime(stamp, sizeof stamp) == nullptr || module_part == nullptr) {
        log_failed(__func__, __LINE__);
        return -1;
    }
    char part[k_module_part_max + 1];
    ts::copy_cut(part, sizeof part, module_part, k_module_part_max);
    char name[128];
    std::snprintf(name, sizeof name, "%s%s%s%s.log", "/details/", g_tech_mdl_name, part, stamp);
    // A cut path would name another file: a path that does not fit is refused.
    char path[k_dump_file_size];
    if (!ts::join_fits(path, sizeof path, {g_tech_root_dir, name})) {
        log_failed(__func__, __LINE__);
        return -1;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): dump file %s.\r\n", ::getpid(), g_tech_mdl_name, path);
    // As tech_ds_open opens it, but only through directories that no other
    // user could have steered, never through a link and only as a regular
    // file: the tech directory holds directories that the service handed to
    // other modules.
    int fd = ts::common::open_runtime_file(g_tech_root_dir, name,
                                           O_RDWR | O_CREAT | O_APPEND | O_SYNC, k_dump_mode);
    if (fd < 0) {
        int err = errno;
        if (err == ENOMEM || err == ENOSPC)
            g_tech_ds_errno = err;
        ts::common::log_open_failed(path, err);
        tech_ds_debug("tech-ds-lib%d: %s): failed in func: %s, line: %d\n", ::getpid(),
                      g_tech_mdl_name, __func__, __LINE__);
        return -1;
    }
    std::memcpy(g_tech_dump_file, path, sizeof path);
    return fd;
}

extern "C" void tech_moudle_close_dump_file(int dump_fd)
{
    if (dump_fd >= 0)
        ::close(dump_fd);
}

extern "C" unsigned long tech_module_cal_dir_left_size(const char *cal_dir)
{
    struct statfs fs {};
    if (cal_dir == nullptr || ::statfs(cal_dir, &fs) != 0)
        return ULONG_MAX;
    return static_cast<unsigned long>(fs.f_bavail) * static_cast<unsigned long>(fs.f_bsize) /
           k_space_unit;
}
