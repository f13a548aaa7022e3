// The main-version marker: replaced by a placeholder version, with the
// root-file-system version removed beside it.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::watch {
namespace {

constexpr char k_main_ver[] = "/etc/main_ver";
constexpr char k_main_ver_tmp[] = "/etc/main_ver.bak";
constexpr char k_rootfs_ver[] = "/etc/rootfs_ver";
constexpr std::string_view k_placeholder = "main_version: xxxxxxxxxxx";

// The placeholder in a fresh temporary file; false when it is not all there,
// and then the temporary file is gone again.
bool write_placeholder() noexcept
{
    // A device path, as the device names it.
    unique_fd fd(open_fd(k_main_ver_tmp, O_WRONLY | O_CREAT | O_TRUNC, 0777, links::follow));
    if (!fd)
        return false;
    bool written = write_fully(fd.get(), k_placeholder.data(), k_placeholder.size());
    if (::close(fd.release()) == 0 && written)
        return true;
    ::unlink(k_main_ver_tmp);
    return false;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

int inotify_change_mainver(void)
{
    // A marker that could not be written must not replace the real one.
    if (!ts::watch::write_placeholder())
        return -1;
    ::unlink(ts::watch::k_main_ver);
    if (::rename(ts::watch::k_main_ver_tmp, ts::watch::k_main_ver) != 0)
        std::printf("[FSUI] rename %s to %s error.\n", ts::watch::k_main_ver_tmp,
                    ts::watch::k_main_ver);
    ::unlink(ts::watch::k_rootfs_ver);
    ::sync();
    return 0;
}

}  // extern "C"
