// The free space that detail output must leave in the tech directory's file
// system. On flash ("data") a fixed 1 MB; in RAM ("tmp") the kernel's
// low-memory reserve on top of 2 MB, so that dump files never push the
// device into its low-memory killer.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/client_state.h"
#include "common/io.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"

namespace ts::client {
namespace {

constexpr char k_reserve_file[] = "/sys/kernel/kx_lowmem_killer/min_free_kbytes";
constexpr std::size_t k_reserve_line = 64;
constexpr int k_flash_minimum = 1024;
constexpr int k_ram_minimum = 2048;

// The kernel's memory reserve from the first line of its file, or -1. The
// file is the kernel's, so it is opened as named.
int kernel_reserve() noexcept
{
    constexpr const char *func = "tech_module_get_mini_free_size";
    unique_fd file(common::open_append_sync(k_reserve_file, 0777));
    if (!file) {
        int err = errno;
        tech_ds_debug("tech-support: pid(%d) open file: %s fail, err: %s.\r\n", ::getpid(),
                      k_reserve_file, std::strerror(err));
        tech_ds_debug("tech-support: %s can't open file, err:%s.\r\n", func, std::strerror(err));
        return -1;
    }
    char line[k_reserve_line + 1] = {};
    if (read_line(file.get(), line, k_reserve_line) <= 0) {
        tech_ds_debug("tech-support: %s read file fail, err: %s.\r\n", func, std::strerror(errno));
        return -1;
    }
    long value = std::strtol(line, nullptr, 10);
    int size = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    tech_ds_debug("tech-support: get mini free size: %d.\r\n", size);
    return size;
}

}  // namespace

int mini_space_for(const char *module, const char *tech_dir) noexcept
{
    if (tech_dir == nullptr) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech dir %s set mini space null err.\r\n", ::getpid(),
                      module, "NULL");
        return -1;
    }
    int minimum = 0;
    if (std::strstr(tech_dir, "data") != nullptr)
        minimum = k_flash_minimum;
    else if (std::strstr(tech_dir, "tmp") != nullptr) {
        // A reserve near INT_MAX is nonsense, but it must not overflow.
        int reserve = kernel_reserve();
        minimum = reserve > INT_MAX - k_ram_minimum ? INT_MAX : reserve + k_ram_minimum;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): tech dir %s set mini space: %d.\r\n", ::getpid(), module,
                  tech_dir, minimum);
    return minimum;
}

}  // namespace ts::client

extern "C" {

int tech_module_set_mini_space(const char *tech_dir)
{
    return ts::client::mini_space_for(ts::client::g_client.module.name, tech_dir);
}

}  // extern "C"
