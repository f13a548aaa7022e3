// Registration of files that a module writes by itself and wants collected:
// the line "FILE,MODULE" goes to the service's registration socket over a
// connection kept open between calls, or, when that fails, into the shared
// dump-file list under its lock. Names registered before the module has a
// name wait in a pending list until registration hands them over.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/client_state.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/list.h"

namespace ts::client {
namespace {

constexpr const char *k_func = "tech_module_reg_dump_file";
constexpr auto k_dump_socket =
    common::join_names("/", common::k_service_dir, "/", common::k_dump_socket);
constexpr std::size_t k_file_name_max = 60;
constexpr std::size_t k_line_warn = 61;
constexpr std::size_t k_tlv_size = 512;

void close_dump_socket(dump_registration &reg) noexcept
{
    if (reg.sockfd >= 0)
        ::close(reg.sockfd);
    reg.sockfd = -1;
}

int queue_pending(dump_registration &reg, const char *dump_file) noexcept
{
    auto *entry = static_cast<tech_dumpfile_t *>(std::calloc(1, sizeof(tech_dumpfile_t)));
    if (entry == nullptr) {
        tech_ds_debug("tech-ds-lib(%d): %s malloc fail, err: %s.\r\n", ::getpid(), k_func,
                      std::strerror(errno));
        return -1;
    }
    if (!reg.pending_set_up) {
        INIT_LIST_HEAD(&reg.pending);
        reg.pending_set_up = true;
    }
    copy_cut(entry->dump_file_name, sizeof entry->dump_file_name, dump_file,
             sizeof entry->dump_file_name - 1);
    list_add_tail(&entry->list, &reg.pending);
    return 0;
}

// Opens the connection to the registration socket. False (recorded) when
// the service cannot be reached or is not who it should be.
bool connect_dump_socket(dump_registration &reg, const char *module) noexcept
{
    int fd = tech_ds_sock_unix();
    if (fd < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech create socket fail, err: %s.\r\n", ::getpid(),
                      module, k_func, std::strerror(errno));
        return false;
    }
    reg.sockfd = fd;
    char path[512] = {};
    tech_ds_make_tmp_file(k_dump_socket.text, path, sizeof path);
    if (tech_ds_sock_connect(fd, path) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech connect socket fail, err: %s.\r\n",
                      ::getpid(), module, k_func, std::strerror(errno));
        close_dump_socket(reg);
        return false;
    }
    if (!service_peer_trusted(fd, path, module)) {
        close_dump_socket(reg);
        return false;
    }
    return true;
}

// Sends the line as one TLV record. False (recorded, connection closed) on
// any failure: the caller falls back to the shared list.
bool send_line(dump_registration &reg, const char *module, const char *line,
               std::size_t len) noexcept
{
    if (reg.sockfd == -1 && !connect_dump_socket(reg, module))
        return false;
    unsigned char record[k_tlv_size];
    int record_len =
        tech_ds_make_tlv(record, sizeof record, TECH_TYPE_DUMP, static_cast<uint32_t>(len), line);
    if (record_len <= 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) make tlv fail.\r\n", ::getpid(), module, k_func);
        close_dump_socket(reg);
        return false;
    }
    if (tech_ds_sock_send_nbk(reg.sockfd, record, record_len) <= 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech sock fail, err: %s.\r\n", ::getpid(), module,
                      k_func, std::strerror(errno));
        close_dump_socket(reg);
        return false;
    }
    tech_ds_debug("tech-ds-lib(%d:%s): (%s) tech regdump: %s.\r\n", ::getpid(), module, k_func,
                  line);
    return true;
}

// Appends the line to the shared list. The lock is never waited for: while
// another process holds it the line is lost.
int write_shared_list(const char *module, const char *line, std::size_t len) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): (%s) need to write in file.\r\n", ::getpid(), module,
                  k_func);
    int lock = tech_ds_lock_dumpfile();
    if (lock == -1) {
        tech_ds_debug("tech-ds-lib(%d: %s): failed in func: %s, line: %d.\r\n", ::getpid(), module,
                      k_func, __LINE__);
        return -1;
    }
    tech_ds_write_dumpfile(line, len);
    ::close(lock);
    return 0;
}

}  // namespace

int register_dump_file(dump_registration &reg, const char *module, const char *dump_file) noexcept
{
    std::size_t name_len = dump_file != nullptr ? ::strnlen(dump_file, k_file_name_max + 1) : 0;
    if (name_len == 0 || name_len > k_file_name_max) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech reg wrong dump file: %s.\r\n", ::getpid(), module,
                      dump_file != nullptr ? dump_file : "NULL");
        return -1;
    }
    if (module[0] == '\0')
        return queue_pending(reg, dump_file);

    char line[k_file_name_max + 1 + k_name_size];
    join_fits(line, sizeof line, {std::string_view(dump_file, name_len), ",", module});
    std::size_t len = std::strlen(line);
    if (len >= k_line_warn)
        tech_ds_debug("tech-ds-lib(%d):mod:%s reg dump file %s len > 60.\r\n", ::getpid(), module,
                      line);
    if (send_line(reg, module, line, len))
        return 0;
    return write_shared_list(module, line, len);
}

void hand_over_pending_dump_files(dump_registration &reg, const char *module) noexcept
{
    if (!reg.pending_set_up)
        return;
    // Only the entries pending now: a name queued again while the module
    // name is still empty waits for a later registration.
    list_head taken;
    INIT_LIST_HEAD(&taken);
    while (!list_empty(&reg.pending)) {
        list_head *node = reg.pending.next;
        list_del(node);
        list_add_tail(node, &taken);
    }
    while (!list_empty(&taken)) {
        list_head *node = taken.next;
        // The analyzer loses the links: list_del below moves taken.next on to
        // the entry after the one freed, so no freed entry is read.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        tech_dumpfile_t *entry = TS_LIST_ENTRY(node, tech_dumpfile_t, list);
        register_dump_file(reg, module, entry->dump_file_name);
        list_del(node);
        std::free(entry);
    }
}

}  // namespace ts::client

extern "C" {

int tech_module_reg_dump_file(const char *dump_file)
{
    ts::client::client_state &st = ts::client::g_client;
    return ts::client::register_dump_file(st.dump_files, st.module.name, dump_file);
}

}  // extern "C"
