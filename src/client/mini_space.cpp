// The free space that detail output must leave in the tech directory's file
// system. On flash ("data") a fixed 1 MB; in RAM ("tmp") the kernel's
// low-memory reserve on top of 2 MB, so that dump files never push the
// device into its low-memory killer.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/client_state.h"
#include "internal/unique_fd.h"

namespace ts::client {

std::uint64_t g_tech_mini_space_size = 0;

namespace {

constexpr char k_reserve_file[] = "/sys/kernel/kx_lowmem_killer/min_free_kbytes";
constexpr std::size_t k_reserve_line = 64;
constexpr int k_flash_minimum = 1024;
constexpr int k_ram_minimum = 2048;

}  // namespace

int tech_module_open(const char *file_name) noexcept
{
    int fd;
    do
        fd = ::open(file_name, O_RDWR | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0777);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        tech_ds_debug("tech-support: pid(%d) open file: %s fail, err: %s.\r\n", ::getpid(),
                      file_name, std::strerror(errno));
    return fd;
}

int tech_module_read_line(int fd, void *buf, std::size_t buflen) noexcept
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto *out = static_cast<unsigned char *>(buf);
    std::memset(out, 0, buflen);
    std::size_t count = 0;
    while (count < buflen) {
        unsigned char byte = 0;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EINPROGRESS)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        out[count++] = byte;
        if (byte == '\n' || byte == '\0')
            break;
    }
    return static_cast<int>(count);
}

int tech_module_get_mini_free_size() noexcept
{
    ts::unique_fd file(tech_module_open(k_reserve_file));
    if (!file) {
        tech_ds_debug("tech-support: %s can't open file, err:%s.\r\n", __func__,
                      std::strerror(errno));
        return -1;
    }
    char line[k_reserve_line + 1] = {};
    if (tech_module_read_line(file.get(), line, k_reserve_line) <= 0) {
        tech_ds_debug("tech-support: %s read file fail, err: %s.\r\n", __func__,
                      std::strerror(errno));
        return -1;
    }
    long value = std::strtol(line, nullptr, 10);
    int size = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    tech_ds_debug("tech-support: get mini free size: %d.\r\n", size);
    return size;
}

}  // namespace ts::client

extern "C" int tech_module_set_mini_space(const char *tech_dir)
{
    using namespace ts::client;
    if (tech_dir == nullptr) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech dir %s set mini space null err.\r\n", ::getpid(),
                      g_tech_mdl_name, "NULL");
        return -1;
    }
    int minimum = 0;
    if (std::strstr(tech_dir, "data") != nullptr)
        minimum = k_flash_minimum;
    else if (std::strstr(tech_dir, "tmp") != nullptr) {
        // A reserve near INT_MAX is nonsense, but it must not overflow.
        int reserve = tech_module_get_mini_free_size();
        minimum = reserve > INT_MAX - k_ram_minimum ? INT_MAX : reserve + k_ram_minimum;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): tech dir %s set mini space: %d.\r\n", ::getpid(),
                  g_tech_mdl_name, tech_dir, minimum);
    return minimum;
}
