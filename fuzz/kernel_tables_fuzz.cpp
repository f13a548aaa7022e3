// The readers of the kernel's mount table and partition list on any content,
// fed through a private /proc (see private_mounts.h). The media homes come back
// only as a mount-table text that begins with the medium's prefix and fits
// the caller's buffer (a heap block of exactly len bytes); the mount and
// partition checks answer only their documented values.
#include <techsupport/fsui.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "private_mounts.h"

namespace {

using media_home_fn = int (*)(char *, int);

struct Medium {
    media_home_fn home;
    const char *prefix;
};

constexpr Medium k_media[] = {
    {fs_get_mmc_home, "/mnt/mmc0"},   {fs_get_sd_home, "/mnt/sd0"},
    {fs_get_usb_home, "/mnt/usb0"},   {fs_get_usb1_home, "/mnt/usb1"},
    {fs_get_sata_home, "/mnt/sata0"}, {fs_get_sata1_home, "/mnt/sata1"},
};

void check_media_homes(std::string_view mounts, int len)
{
    for (const Medium &medium : k_media) {
        std::vector<char> buf(static_cast<std::size_t>(len), 'x');
        const int r = medium.home(buf.data(), len);
        TS_FUZZ_CHECK(r == 0 || r == -1);
        if (r != 0)
            continue;
        const std::size_t found = ::strnlen(buf.data(), buf.size());
        TS_FUZZ_CHECK(found < buf.size());
        TS_FUZZ_CHECK(std::strncmp(buf.data(), medium.prefix, std::strlen(medium.prefix)) == 0);
        TS_FUZZ_CHECK(mounts.find(std::string_view(buf.data(), found)) != std::string_view::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ts::fuzz::scratch_dir();
    if (std::string why = ts::fuzz::enter_private_proc(); !why.empty())
        ts::fuzz::unavailable(why);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const int len = 1 + in.byte() % 96;
    std::string path(in.take(in.byte() % 32));
    path = path.substr(0, path.find('\0'));
    const std::string_view mounts = in.take(in.u16());
    const std::string_view partitions = in.rest();
    ts::fuzz::lay_proc_file("mounts", mounts);
    ts::fuzz::lay_proc_file("partitions", partitions);

    check_media_homes(mounts, len);
    for (const char *asked : {path.c_str(), "/mnt/usb0", "/"}) {
        const int mounted = fs_check_mount(asked);
        TS_FUZZ_CHECK(mounted == 0 || mounted == -1);
        const int listed = fs_check_partitions(asked);
        TS_FUZZ_CHECK(listed == 0 || listed == 1);
    }
    return 0;
}
