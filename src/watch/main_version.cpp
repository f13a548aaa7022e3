// The main-version marker: replaced by a placeholder version, with the
// root-file-system version removed beside it.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "internal/unique_fd.h"

namespace ts {
namespace {

constexpr char k_main_ver[] = "/etc/main_ver";
constexpr char k_main_ver_tmp[] = "/etc/main_ver.bak";
constexpr char k_rootfs_ver[] = "/etc/rootfs_ver";
constexpr std::string_view k_placeholder = "main_version: xxxxxxxxxxx";

bool write_all(int fd, std::string_view text) noexcept
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The placeholder in a fresh temporary file; false when it is not all there,
// and then the temporary file is gone again.
bool write_placeholder() noexcept
{
    unique_fd fd(::open(k_main_ver_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!fd)
        return false;
    bool written = write_all(fd.get(), k_placeholder);
    if (::close(fd.release()) == 0 && written)
        return true;
    ::unlink(k_main_ver_tmp);
    return false;
}

}  // namespace
}  // namespace ts

extern "C" int inotify_change_mainver(void)
{
    // A marker that could not be written must not replace the real one.
    if (!ts::write_placeholder())
        return -1;
    ::unlink(ts::k_main_ver);
    if (::rename(ts::k_main_ver_tmp, ts::k_main_ver) != 0)
        std::printf("[FSUI] rename %s to %s error.\n", ts::k_main_ver_tmp, ts::k_main_ver);
    ::unlink(ts::k_rootfs_ver);
    ::sync();
    return 0;
}
