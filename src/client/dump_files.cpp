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
#include "internal/fixed_text.h"
#include "internal/list.h"

namespace ts::client {
namespace {

constexpr char k_dump_socket[] = "/mng/tech_support/.tech_listen";
constexpr std::size_t k_file_name_max = 60;
constexpr std::size_t k_line_warn = 61;
constexpr std::size_t k_tlv_size = 512;

list_head g_tech_reg_dump_file_list;
bool g_dump_file_list_inited = false;
int g_tech_mdl_dump_sockfd = -1;

void close_dump_socket() noexcept
{
    if (g_tech_mdl_dump_sockfd >= 0)
        ::close(g_tech_mdl_dump_sockfd);
    g_tech_mdl_dump_sockfd = -1;
}

int queue_pending(const char *dump_file) noexcept
{
    auto *entry = static_cast<tech_dumpfile_t *>(std::calloc(1, sizeof(tech_dumpfile_t)));
    if (entry == nullptr) {
        tech_ds_debug("tech-ds-lib(%d): %s malloc fail, err: %s.\r\n", ::getpid(),
                      "tech_module_reg_dump_file", std::strerror(errno));
        return -1;
    }
    if (!g_dump_file_list_inited) {
        ts::INIT_LIST_HEAD(&g_tech_reg_dump_file_list);
        g_dump_file_list_inited = true;
    }
    ts::copy_cut(entry->dump_file_name, sizeof entry->dump_file_name, dump_file,
                 sizeof entry->dump_file_name - 1);
    ts::list_add_tail(&entry->list, &g_tech_reg_dump_file_list);
    return 0;
}

// Opens the connection to the registration socket. False (recorded) when
// the service cannot be reached or is not who it should be.
bool connect_dump_socket(const char *func) noexcept
{
    int fd = tech_ds_sock_unix();
    if (fd < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech create socket fail, err: %s.\r\n", ::getpid(),
                      g_tech_mdl_name, func, std::strerror(errno));
        return false;
    }
    g_tech_mdl_dump_sockfd = fd;
    char path[512] = {};
    tech_ds_make_tmp_file(k_dump_socket, path, sizeof path);
    if (tech_ds_sock_connect(fd, path) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech connect socket fail, err: %s.\r\n",
                      ::getpid(), g_tech_mdl_name, func, std::strerror(errno));
        close_dump_socket();
        return false;
    }
    if (!service_peer_trusted(fd, path)) {
        close_dump_socket();
        return false;
    }
    return true;
}

// Sends the line as one TLV record. False (recorded, connection closed) on
// any failure: the caller falls back to the shared list.
bool send_line(const char *line, std::size_t len, const char *func) noexcept
{
    if (g_tech_mdl_dump_sockfd == -1 && !connect_dump_socket(func))
        return false;
    unsigned char record[k_tlv_size];
    int record_len =
        tech_ds_make_tlv(record, sizeof record, TECH_TYPE_DUMP, static_cast<uint32_t>(len), line);
    if (record_len <= 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) make tlv fail.\r\n", ::getpid(), g_tech_mdl_name,
                      func);
        close_dump_socket();
        return false;
    }
    if (tech_ds_sock_send_nbk(g_tech_mdl_dump_sockfd, record, record_len) <= 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): (%s) tech sock fail, err: %s.\r\n", ::getpid(),
                      g_tech_mdl_name, func, std::strerror(errno));
        close_dump_socket();
        return false;
    }
    tech_ds_debug("tech-ds-lib(%d:%s): (%s) tech regdump: %s.\r\n", ::getpid(), g_tech_mdl_name,
                  func, line);
    return true;
}

// Appends the line to the shared list. The lock is never waited for: while
// another process holds it the line is lost.
int write_shared_list(const char *line, std::size_t len, const char *func) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): (%s) need to write in file.\r\n", ::getpid(),
                  g_tech_mdl_name, func);
    int lock = tech_ds_lock_dumpfile();
    if (lock == -1) {
        tech_ds_debug("tech-ds-lib(%d: %s): failed in func: %s, line: %d.\r\n", ::getpid(),
                      g_tech_mdl_name, func, __LINE__);
        return -1;
    }
    tech_ds_write_dumpfile(line, len);
    ::close(lock);
    return 0;
}

}  // namespace

void hand_over_pending_dump_files() noexcept
{
    if (!g_dump_file_list_inited)
        return;
    // Only the entries pending now: a name queued again while the module
    // name is still empty waits for a later registration.
    list_head taken;
    ts::INIT_LIST_HEAD(&taken);
    while (!ts::list_empty(&g_tech_reg_dump_file_list)) {
        list_head *node = g_tech_reg_dump_file_list.next;
        ts::list_del(node);
        ts::list_add_tail(node, &taken);
    }
    while (!ts::list_empty(&taken)) {
        list_head *node = taken.next;
        // The analyzer loses the links: list_del below moves taken.next on to
        // the entry after the one freed, so no freed entry is read.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        tech_dumpfile_t *entry = TS_LIST_ENTRY(node, tech_dumpfile_t, list);
        tech_module_reg_dump_file(entry->dump_file_name);
        ts::list_del(node);
        std::free(entry);
    }
}

}  // namespace ts::client

using namespace ts::client;

extern "C" int tech_module_reg_dump_file(const char *dump_file)
{
    std::size_t name_len = dump_file != nullptr ? ::strnlen(dump_file, k_file_name_max + 1) : 0;
    if (name_len == 0 || name_len > k_file_name_max) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech reg wrong dump file: %s.\r\n", ::getpid(),
                      g_tech_mdl_name, dump_file != nullptr ? dump_file : "NULL");
        return -1;
    }
    if (g_tech_mdl_name[0] == '\0')
        return queue_pending(dump_file);

    char line[k_file_name_max + 1 + sizeof g_tech_mdl_name];
    ts::join_fits(line, sizeof line, {std::string_view(dump_file, name_len), ",", g_tech_mdl_name});
    std::size_t len = std::strlen(line);
    if (len >= k_line_warn)
        tech_ds_debug("tech-ds-lib(%d):mod:%s reg dump file %s len > 60.\r\n", ::getpid(),
                      g_tech_mdl_name, line);
    if (send_line(line, len, __func__))
        return 0;
    return write_shared_list(line, len, __func__);
}
