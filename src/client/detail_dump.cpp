// The detail dump file of a detail event: opened at the event's first flush
// below the tech directory that the service named, kept open until the
// event ends, and written only while the file system keeps its free-space
// minimum.
#include <techsupport/tech_client.h>

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/client_state.h"
#include "common/debug_log.h"
#include "common/io.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"

namespace ts::client {
namespace {

constexpr int k_stamp_size = 30;
constexpr std::size_t k_module_part_max = 32;
constexpr unsigned long k_space_unit = 1000;
constexpr mode_t k_dump_mode = 0644;

bool dump_file_exists(const detail_dump &dump) noexcept
{
    return ::access(dump.path, F_OK) == 0;
}

void drop_vanished_dump(detail_dump &dump) noexcept
{
    tech_moudle_close_dump_file(dump.fd);
    dump.fd = k_dump_gone;
}

}  // namespace

void reset_detail_dump(detail_dump &dump) noexcept
{
    tech_moudle_close_dump_file(dump.fd);
    dump.fd = k_dump_none;
}

void close_detail_dump(detail_dump &dump) noexcept
{
    if (dump.fd >= 0)
        reset_detail_dump(dump);
}

int open_detail_dump(detail_dump &dump, const char *module, const char *tech_dir) noexcept
{
    constexpr const char *func = "tech_module_open_dump_file";
    char stamp[k_stamp_size] = {};
    const char *module_part = std::strchr(module, '/');
    if (tech_ds_gettime(stamp, sizeof stamp) == nullptr || module_part == nullptr) {
        log_failed(module, func, __LINE__);
        return -1;
    }
    char part[k_module_part_max + 1];
    copy_cut(part, sizeof part, module_part, k_module_part_max);
    char name[128];
    std::snprintf(name, sizeof name, "%s%s%s%s.log", "/details/", module, part, stamp);
    // A cut path would name another file: a path that does not fit is refused.
    char path[k_dump_path_size];
    if (!join_fits(path, sizeof path, {tech_dir, name})) {
        log_failed(module, func, __LINE__);
        return -1;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): dump file %s.\r\n", ::getpid(), module, path);
    // As tech_ds_open opens it, but only through directories that no other
    // user could have steered, never through a link and only as a regular
    // file: the tech directory holds directories that the service handed to
    // other modules.
    int fd = common::open_runtime_file(tech_dir, name, common::k_append_sync_flags, k_dump_mode);
    if (fd < 0) {
        int err = errno;
        if (err == ENOMEM || err == ENOSPC)
            g_tech_ds_errno = err;
        common::log_open_failed(path, err);
        tech_ds_debug("tech-ds-lib%d: %s): failed in func: %s, line: %d\n", ::getpid(), module,
                      func, __LINE__);
        return -1;
    }
    std::memcpy(dump.path, path, sizeof path);
    return fd;
}

bool write_detail_dump(detail_dump &dump, const current_event &event, const char *module,
                       const char *text, std::size_t len) noexcept
{
    if (dump.fd == k_dump_none) {
        int fd = open_detail_dump(dump, module, event.tech_dir);
        if (fd < 0)
            return false;  // still none opened: the next flush tries again
        dump.fd = fd;
    }
    if (dump.fd == k_dump_gone)
        return true;
    if (!dump_file_exists(dump)) {
        drop_vanished_dump(dump);
        return true;
    }
    unsigned long left = tech_module_cal_dir_left_size(event.tech_dir);
    unsigned long needed = len / k_space_unit;
    if (needed > left || left - needed < event.min_free_space) {
        tech_ds_debug("tech-ds-lib(%d: %s) cal dir size: %lu, errno: %d.\r\n", ::getpid(), module,
                      left, errno);
        g_tech_ds_errno = ENOSPC;
        return true;
    }
    int ret = tech_ds_sock_send_nbk(dump.fd, text, static_cast<int>(len));
    if (ret < 0) {
        int err = errno;
        if (!dump_file_exists(dump))
            drop_vanished_dump(dump);
        tech_ds_debug("tech-ds-lib(%d: %s) send err: %d, ret: %d.\r\n", ::getpid(), module, err,
                      ret);
    }
    return true;
}

}  // namespace ts::client

extern "C" {

int tech_module_open_dump_file(void)
{
    ts::client::client_state &st = ts::client::g_client;
    return ts::client::open_detail_dump(st.dump, st.module.name, st.event.tech_dir);
}

void tech_moudle_close_dump_file(int dump_fd)
{
    if (dump_fd >= 0)
        ::close(dump_fd);
}

unsigned long tech_module_cal_dir_left_size(const char *cal_dir)
{
    struct statfs fs {};
    if (cal_dir == nullptr || ::statfs(cal_dir, &fs) != 0)
        return ULONG_MAX;
    return static_cast<unsigned long>(fs.f_bavail) * static_cast<unsigned long>(fs.f_bsize) /
           ts::client::k_space_unit;
}

}  // extern "C"
