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
#include "common/known_file.h"
#include "common/runtime_names.h"
#include "internal/fd_io.h"
#include "internal/fixed_text.h"
#include "internal/time_stamp.h"
#include "internal/tmp_root.h"
#include "internal/unique_fd.h"

namespace ts::client {
namespace {

constexpr auto k_dev_intell_text = common::join_names("/", common::k_dev_intell_dir, "/");
constexpr const auto &k_dev_intell_dir = k_dev_intell_text.text;
constexpr auto k_sys_subdir = common::join_names(common::k_dev_intell_sys, "/");
constexpr auto k_net_subdir = common::join_names(common::k_dev_intell_net, "/");
constexpr std::size_t k_subdir_len = decltype(k_sys_subdir)::size();  // "sys/" or "net/"
static_assert(decltype(k_net_subdir)::size() == k_subdir_len);
constexpr std::size_t k_record_size = 150;
constexpr std::size_t k_message_max = 127;
constexpr int k_slots = 101;
constexpr std::size_t k_path_size = 512;
constexpr mode_t k_ring_mode = 0644;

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
    return head_of(tail_from(name, second), name.find('/', second) - second);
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
    std::string_view dir = head_of(path, path.size() - k_subdir_len);
    std::size_t root_len = dir.size();
    std::size_t below_at = dir.size();
    if (dir.size() >= tail.size() + 1 && finishes_with(dir, tail) &&
        dir[dir.size() - tail.size() - 1] == '/') {
        root_len = dir.size() - tail.size() - 1;
        below_at = root_len + 1;
    }
    join_fits(root, sizeof root, {below_at == 0 ? "." : head_of(path, root_len)});
    below = tail_from(path, below_at);
}

// Builds the 150-byte record: time stamp, message, line end, zero bytes.
void build_record(char (&record)[k_record_size], const char *fmt, std::va_list args) noexcept
{
    std::memset(record, 0, sizeof record);
    char stamp[k_time_stamp_len + 1] = {};
    time_stamp(std::time(nullptr), stamp);
    std::memcpy(record, stamp, k_time_stamp_len);
    char message[k_message_max + 1] = {};
    std::size_t len = format_cut(message, sizeof message, fmt, args);
    len = ::strnlen(message, len);
    std::memcpy(record + k_time_stamp_len, message, len);
    std::memcpy(record + k_time_stamp_len + len, "\r\n", 2);
}

// The ring file opened for update in its checked directory (walked from
// root to below), in one system call while it is the file the last walk
// opened (common/known_file.h). A file that is not there, its directory
// missing too, starts its ring again at slot 0, whether or not it can be
// created now. Never through a link or in a directory that another user
// could steer: a root module must not overwrite another file.
unique_fd open_ring(const char *root, std::string_view below, const char *name, int &slot) noexcept
{
    // An empty name names the subdirectory itself, and a module name
    // without a second part that ends in "/" a directory below it: neither
    // is a ring file, and neither can be made one.
    const std::size_t name_len = std::strlen(name);
    if (name_len == 0 || name[name_len - 1] == '/')
        return unique_fd();
    char relative[k_path_size];
    const bool separated = below.empty() || below.back() == '/';
    if (!join_fits(relative, sizeof relative, {below, separated ? "" : "/", name}))
        return unique_fd();
    // O_NONBLOCK stays: a regular file ignores it, and the descriptor is
    // closed again within the call.
    unique_fd fd(common::reopen_runtime_file(root, relative, O_RDWR | O_NONBLOCK, 0, false));
    if (fd || errno != ENOENT)
        return fd;
    slot = 0;
    fd.reset(common::reopen_runtime_file(root, relative, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK,
                                         k_ring_mode, false));
    return fd;
}

int &slot_of(dev_intell_rings &rings, int file_type) noexcept
{
    return file_type == 1 ? rings.sys_slot : rings.net_slot;
}

}  // namespace

void fix_dev_intell_dir(dev_intell_rings &rings, const char *module) noexcept
{
    std::memset(rings.dir, 0, sizeof rings.dir);
    const char *root = tmp_root();
    if (join_fits(rings.dir, sizeof rings.dir, {root, k_dev_intell_dir}))
        return;
    rings.refused_dir_len = std::strlen(root) + sizeof k_dev_intell_dir - 1;
    tech_ds_debug("tech-ds-lib(%d: %s): dev intell dir %s%s does not fit %zu bytes.\r\n",
                  ::getpid(), module, root, k_dev_intell_dir, sizeof rings.dir);
}

int dev_intell_path(const dev_intell_rings &rings, const char *module, char *path, int len,
                    int file_type) noexcept
{
    constexpr const char *func = "tech_get_dev_intell_file_path";
    if (path == nullptr) {
        tech_ds_debug("tech-ds-lib(%d: %s): get umo path is null, in func: %s, line: %d\n",
                      ::getpid(), module, func, __LINE__);
        return -3;
    }
    const char *subdir = file_type == 1   ? k_sys_subdir.text
                         : file_type == 2 ? k_net_subdir.text
                                          : nullptr;
    if (subdir == nullptr)
        return -4;
    std::size_t dir_len =
        rings.refused_dir_len != 0 ? rings.refused_dir_len : std::strlen(rings.dir);
    std::size_t path_len = dir_len + k_subdir_len;
    if (rings.refused_dir_len != 0 || len < 0 || path_len + 1 > static_cast<std::size_t>(len)) {
        tech_ds_debug("tech-ds-lib(%d: %s): get umo path len is %d, param len %d, in func: %s, "
                      "line: %d\n",
                      ::getpid(), module, static_cast<int>(path_len), len, func, __LINE__);
        return -1;
    }
    // The directory without its terminator: the subdirectory's copy below
    // brings one.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(path, rings.dir, dir_len);
    std::memcpy(path + dir_len, subdir, k_subdir_len + 1);
    return static_cast<int>(path_len);
}

void write_dev_intell(dev_intell_rings &rings, const char *module, int file_type, const char *func,
                      const char *fmt, std::va_list args) noexcept
{
    if (fmt == nullptr)
        return;
    char record[k_record_size];
    build_record(record, fmt, args);

    char path[k_path_size] = {};
    int dir_len = dev_intell_path(rings, module, path, sizeof path, file_type);
    if (dir_len < 0)
        return;
    std::string_view file = module_file_name(module);
    char name[k_path_size];
    if (static_cast<std::size_t>(dir_len) + file.size() >= sizeof path ||
        !join_fits(name, sizeof name, {file}))
        return;
    // The directory that registration fixed, walked from its root; before
    // registration it is the subdirectory below the working directory.
    char root[k_path_size];
    std::string_view below;
    ring_dir_parts(std::string_view(path, static_cast<std::size_t>(dir_len)), root, below);
    int &slot = slot_of(rings, file_type);
    unique_fd ring_file = open_ring(root, below, name, slot);
    if (!ring_file)
        return;
    off_t at = static_cast<off_t>(k_record_size) * slot;
    if (::lseek(ring_file.get(), at, SEEK_SET) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): fseek error %s, in func: %s, line: %d\n", ::getpid(),
                      module, std::strerror(errno), func, __LINE__);
        return;
    }
    write_fully(ring_file.get(), record, sizeof record);
    slot = slot < k_slots - 1 ? slot + 1 : 0;
}

}  // namespace ts::client

extern "C" {

int tech_get_dev_intell_file_path(char *path, int len, int file_type)
{
    const ts::client::client_state &st = ts::client::g_client;
    return ts::client::dev_intell_path(st.intell, st.module.name, path, len, file_type);
}

void tech_intell_sys_output(const char *fmt, ...)
{
    ts::client::client_state &st = ts::client::g_client;
    std::va_list args;
    va_start(args, fmt);
    ts::client::write_dev_intell(st.intell, st.module.name, 1, __func__, fmt, args);
    va_end(args);
}

void tech_intell_net_output(const char *fmt, ...)
{
    ts::client::client_state &st = ts::client::g_client;
    std::va_list args;
    va_start(args, fmt);
    ts::client::write_dev_intell(st.intell, st.module.name, 2, __func__, fmt, args);
    va_end(args);
}

}  // extern "C"
