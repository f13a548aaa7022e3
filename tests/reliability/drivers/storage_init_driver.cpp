// init_fs_info with one call of the library failing, in the device sandbox,
// on a device whose product is listed in neither per-product file, so that
// every reader runs: the product id, both per-product files and the fallback
// support list. A source that cannot be opened gives way to the next one,
// except the fallback: its failure is the result (the negated errno) and
// neither the mask nor the table is touched. A directory that cannot be made
// leaves its row filled. Afterwards the next init_fs_info fills the table.
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "driver.h"

namespace {

constexpr char k_fallback[] = "/etc/fsui_config/fsui_cli";
// The fallback list names usb0:, sd0: and flash2:; flash is always there.
constexpr std::uint32_t k_mask = 0x2 | 0x1 | 0x10 | 0x40;

struct Row {
    const char *prefix;
    const char *mntp;
};

// The rows of VSD 0, by index.
constexpr Row k_rows[FS_NUM] = {
    {"flash2:", "/data2"},        {"flash:", "/data"},    {"sata0:", "/mnt/sata0"},
    {"sata1:", "/mnt/sata1"},     {"usb0:", "/mnt/usb0"}, {"usb1:", "/mnt/usb1"},
    {"sd0:", "/mnt/sd0"},         {"tmp:", "/tmp/vsd/0"}, {"install:", "/install"},
    {"storage:", "/mnt/storage"}, {"nfs:", "/mnt/nfs"},
};

bool table_is_filled()
{
    for (int i = 0; i < FS_NUM; ++i)
        if (std::strcmp(get_fs_prefix_index(i), k_rows[i].prefix) != 0 ||
            std::strcmp(get_fs_mntp_index(i), k_rows[i].mntp) != 0)
            return false;
    return fs_support == k_mask;
}

bool table_is_untouched()
{
    for (int i = 0; i < FS_NUM; ++i)
        if (get_fs_prefix_index(i)[0] != '\0' || get_fs_mntp_index(i)[0] != '\0')
            return false;
    return fs_support == 0;
}

bool directories_exist()
{
    struct stat st {};
    for (const Row &row : k_rows)
        if (::stat(row.mntp, &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    return true;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    if (::chdir("/") != 0)
        return 2;
    int r = 0;
    run.faulted([&] { r = init_fs_info(); });

    const ts_fault_report &f = run.report();
    if (f.injected && std::strcmp(f.call, "fopen") == 0 && std::strcmp(f.target, k_fallback) == 0) {
        run.expect(r == -f.error, "result " + std::to_string(r));
        run.expect(table_is_untouched(), "the table was touched");
    } else {
        run.expect(r == 0, "result " + std::to_string(r));
        run.expect(table_is_filled(), "the table is not as configured");
    }

    run.expect(init_fs_info() == 0, "the next init_fs_info failed");
    run.expect(table_is_filled(), "the next init_fs_info left the table incomplete");
    run.expect(directories_exist(), "a mount directory is missing after the next init_fs_info");
    char cwd[64] = {};
    run.expect(std::strcmp(getcwd_fixed(cwd, sizeof cwd), "/data") == 0, "fixed working directory");
    return run.finish();
}
