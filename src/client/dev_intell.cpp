// Device-intelligence output: two rings of 101 fixed-size dated records per
// module, one for system and one for network matters, below the
// tech-support tree where an outside consumer reads them.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>

#include "client/client_state.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"
#include "internal/time_stamp.h"
#include "internal/tmp_root.h"
#include "internal/unique_fd.h"

extern "C" {

TECHSUPPORT_API char g_tech_umo_file_path[256] = {};
TECHSUPPORT_API int g_tech_interll_sys_pos = 0;
TECHSUPPORT_API int g_tech_interll_net_pos = 0;

}  // extern "C"

namespace {

constexpr char k_dev_intell_dir[] = "/mng/tech_support/dev_intell/";
constexpr std::size_t k_subdir_len = 4;  // "sys/" or "net/"
constexpr std::size_t k_record_size = 150;
constexpr std::size_t k_message_max = 127;
constexpr int k_slots = 101;
constexpr std::size_t k_path_size = 512;
constexpr mode_t k_ring_mode = 0644;

// Length the directory needed when it did not fit its buffer at
// registration, else 0. Files are then refused rather than written to a
// path without its directory, which would name a file elsewhere.
std::size_t g_refused_dir_len = 0;

struct ring {
    int file_type;
    int *slot;
    const char *func;
};

// The second "/"-separated part of the name (runs of "/" count as one
// separator), or the whole name when it has none.
std::string_view module_file_name(std::string_view name) noexcept
{
    std::size_t first = name.find_first_not_of('/');
    if (first == std::string_view::npos)
        return name;
    std::size_t gap = name.find('/', first);
    std::size_t second = gap == std::string_view::npos ? gap : name.find_first_not_of('/', gap);
    if (second == std::string_view::npos)
        return name;
    return ts::head_of(ts::tail_from(name, second), name.find('/', second) - second);
}

// Splits the ring's directory path (the fixed directory and "sys/" or
// "net/") into the root it lies below and the directories below that root,
// which the checked walk then reaches one by one. A directory that does not
// end as registration makes it (empty before registration) is taken as a
// root of its own, the working directory when empty.
void ring_dir_parts(std::string_view path, char (&root)[k_path_size],
                    std::string_view &below) noexcept
{
    constexpr std::string_view tail = k_dev_intell_dir + 1;  // without its leading "/"
    std::string_view dir = ts::head_of(path, path.size() - k_subdir_len);
    std::size_t root_len = dir.size();
    std::size_t below_at = dir.size();
    if (dir.size() >= tail.size() + 1 && ts::finishes_with(dir, tail) &&
        dir[dir.size() - tail.size() - 1] == '/') {
        root_len = dir.size() - tail.size() - 1;
        below_at = root_len + 1;
    }
    ts::join_fits(root, sizeof root, {below_at == 0 ? "." : ts::head_of(path, root_len)});
    below = ts::tail_from(path, below_at);
}

// Builds the 150-byte record: time stamp, message, line end, zero bytes.
void build_record(char (&record)[k_record_size], const char *fmt, std::va_list args) noexcept
{
    std::memset(record, 0, sizeof record);
    char stamp[ts::k_time_stamp_len + 1] = {};
    ts::time_stamp(std::time(nullptr), stamp);
    std::memcpy(record, stamp, ts::k_time_stamp_len);
    char message[k_message_max + 1] = {};
    std::size_t len = ts::format_cut(message, sizeof message, fmt, args);
    len = ::strnlen(message, len);
    std::memcpy(record + ts::k_time_stamp_len, message, len);
    std::memcpy(record + ts::k_time_stamp_len + len, "\r\n", 2);
}

// The ring file opened for update in its checked directory; a missing one
// is created, and its ring starts again at slot 0. Never through a link or
// in a directory that another user could steer: a root module must not
// overwrite another file.
ts::unique_fd open_ring(const ts::common::runtime_dir &dir, const char *name, int *slot) noexcept
{
    if (!dir)
        return ts::unique_fd();
    // O_NONBLOCK stays: a regular file ignores it, and the descriptor is
    // closed again within the call.
    ts::unique_fd fd(dir.open_file(name, O_RDWR | O_NONBLOCK, 0));
    if (fd || errno != ENOENT)
        return fd;
    fd.reset(dir.open_file(name, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, k_ring_mode));
    if (fd)
        *slot = 0;
    return fd;
}

bool write_all(int fd, const char *buf, std::size_t len) noexcept
{
    while (len > 0) {
        ssize_t n = ::write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_record(const ring &r, const char *fmt, std::va_list args) noexcept
{
    if (fmt == nullptr)
        return;
    char record[k_record_size];
    build_record(record, fmt, args);

    char path[k_path_size] = {};
    int dir_len = tech_get_dev_intell_file_path(path, sizeof path, r.file_type);
    if (dir_len < 0)
        return;
    std::string_view file = module_file_name(g_tech_mdl_name);
    char name[k_path_size];
    if (static_cast<std::size_t>(dir_len) + file.size() >= sizeof path ||
        !ts::join_fits(name, sizeof name, {file}))
        return;
    // The directory that registration fixed, walked from its root; before
    // registration it is the subdirectory below the working directory.
    char root[k_path_size];
    std::string_view below;
    ring_dir_parts(std::string_view(path, static_cast<std::size_t>(dir_len)), root, below);
    ts::common::runtime_dir dir(root, below, false);
    ts::unique_fd ring_file = open_ring(dir, name, r.slot);
    if (!ring_file)
        return;
    off_t at = static_cast<off_t>(k_record_size) * *r.slot;
    if (::lseek(ring_file.get(), at, SEEK_SET) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): fseek error %s, in func: %s, line: %d\n", ::getpid(),
                      g_tech_mdl_name, std::strerror(errno), r.func, __LINE__);
        return;
    }
    write_all(ring_file.get(), record, sizeof record);
    *r.slot = *r.slot < k_slots - 1 ? *r.slot + 1 : 0;
}

}  // namespace

namespace ts::client {

void tech_set_dev_intell_file_path() noexcept
{
    std::memset(g_tech_umo_file_path, 0, sizeof g_tech_umo_file_path);
    const char *root = ts::tmp_root();
    if (ts::join_fits(g_tech_umo_file_path, sizeof g_tech_umo_file_path, {root, k_dev_intell_dir}))
        return;
    g_refused_dir_len = std::strlen(root) + sizeof k_dev_intell_dir - 1;
    tech_ds_debug("tech-ds-lib(%d: %s): dev intell dir %s%s does not fit %zu bytes.\r\n",
                  ::getpid(), g_tech_mdl_name, root, k_dev_intell_dir, sizeof g_tech_umo_file_path);
}

}  // namespace ts::client

extern "C" int tech_get_dev_intell_file_path(char *path, int len, int file_type)
{
    if (path == nullptr) {
        tech_ds_debug("tech-ds-lib(%d: %s): get umo path is null, in func: %s, line: %d\n",
                      ::getpid(), g_tech_mdl_name, __func__, __LINE__);
        return -3;
    }
    const char *subdir = file_type == 1 ? "sys/" : file_type == 2 ? "net/" : nullptr;
    if (subdir == nullptr)
        return -4;
    std::size_t dir_len =
        g_refused_dir_len != 0 ? g_refused_dir_len : std::strlen(g_tech_umo_file_path);
    std::size_t path_len = dir_len + k_subdir_len;
    if (g_refused_dir_len != 0 || len < 0 || path_len + 1 > static_cast<std::size_t>(len)) {
        tech_ds_debug("tech-ds-lib(%d: %s): get umo path len is %d, param len %d, in func: %s, "
                      "line: %d\n",
                      ::getpid(), g_tech_mdl_name, static_cast<int>(path_len), len, __func__,
                      __LINE__);
        return -1;
    }
    // The directory without its terminator: the subdirectory's copy below
    // brings one.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(path, g_tech_umo_file_path, dir_len);
    std::memcpy(path + dir_len, subdir, k_subdir_len + 1);
    return static_cast<int>(path_len);
}

extern "C" void tech_intell_sys_output(const char *fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    write_record({1, &g_tech_interll_sys_pos, __func__}, fmt, args);
    va_end(args);
}

extern "C" void tech_intell_net_output(const char *fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    write_record({2, &g_tech_interll_net_pos, __func__}, fmt, args);
    va_end(args);
}
