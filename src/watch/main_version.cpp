// The main-version marker: replaced by a placeholder version, with the
// root-file-system version removed beside it.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/runtime_dir.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::watch {
namespace {

constexpr char k_main_ver[] = "/etc/main_ver";
constexpr char k_main_ver_tmp[] = "/etc/main_ver.bak";
// The same files as the checked walk reaches them: their directory below the
// file-system root, and their names there.
constexpr char k_fs_root[] = "/";
constexpr char k_etc[] = "etc";
constexpr char k_main_ver_name[] = "main_ver";
constexpr char k_main_ver_tmp_name[] = "main_ver.bak";
constexpr char k_rootfs_ver_name[] = "rootfs_ver";
constexpr std::string_view k_placeholder = "main_version: xxxxxxxxxxx";
// Every program may read the marker; only root or we may write it.
constexpr mode_t k_marker_mode = 0644;

// A new temporary file below dir, made exclusively. A regular file left at
// the name by an earlier run is removed first rather than reused: whoever
// opened it while it was open to them would still write through their
// descriptor into the marker after the rename. A link there is not followed
// and a FIFO not waited on (dir.open_file refuses both and says so); a
// directory stays in the way.
int open_fresh_temporary(const common::runtime_dir &dir, const char *tmp) noexcept
{
    constexpr int k_create = O_WRONLY | O_CREAT | O_EXCL;
    int fd = dir.open_file(k_main_ver_tmp_name, k_create, k_marker_mode);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    unique_fd stale(dir.open_file(k_main_ver_tmp_name, O_RDONLY, 0));
    if (!stale || ::unlinkat(dir.at(), tmp, 0) != 0)
        return -1;
    return dir.open_file(k_main_ver_tmp_name, k_create, k_marker_mode);
}

// The placeholder in a fresh temporary file below dir; false when it is not
// all there, and then the temporary file is gone again.
bool write_placeholder(const common::runtime_dir &dir, const char *tmp) noexcept
{
    unique_fd fd(open_fresh_temporary(dir, tmp));
    if (!fd)
        return false;
    bool written = write_fully(fd.get(), k_placeholder.data(), k_placeholder.size());
    if (::close(fd.release()) == 0 && written)
        return true;
    ::unlinkat(dir.at(), tmp, 0);
    return false;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

int inotify_change_mainver(void)
{
    using namespace ts::watch;
    // /etc is reached by the checked walk, and every name in it relative to
    // that walk, so that nobody but root or we can have put anything there.
    ts::common::runtime_dir etc(k_fs_root, k_etc, false);
    char tmp[PATH_MAX];
    char marker[PATH_MAX];
    char rootfs_ver[PATH_MAX];
    if (!etc || !etc.entry(k_main_ver_tmp_name, tmp) || !etc.entry(k_main_ver_name, marker) ||
        !etc.entry(k_rootfs_ver_name, rootfs_ver))
        return -1;
    // A marker that could not be written must not replace the real one.
    if (!write_placeholder(etc, tmp))
        return -1;
    ::unlinkat(etc.at(), marker, 0);
    if (::renameat(etc.at(), tmp, etc.at(), marker) != 0)
        std::printf("[FSUI] rename %s to %s error.\n", k_main_ver_tmp, k_main_ver);
    ::unlinkat(etc.at(), rootfs_ver, 0);
    ::sync();
    return 0;
}

}  // extern "C"
