// The connection cycle with the service: connect to the module socket, send
// the registration record, arm the read of the next message; after any
// failure close the socket and try again 5 seconds later.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"
#include "internal/fixed_text.h"
#include "internal/unique_fd.h"

namespace ts::client {

int g_tech_mdl_sockfd = -1;
kx_thread g_tech_mdl_proc_thread{};

namespace {

constexpr char k_module_socket[] = "/mng/tech_support/.tech_mdl_listen";

}  // namespace

bool task_queued() noexcept
{
    return (g_tech_mdl_proc_thread.flag & KX_THREAD_FLAG_QUEUED) != 0;
}

void close_module_socket() noexcept
{
    if (g_tech_mdl_sockfd >= 0)
        ::close(g_tech_mdl_sockfd);
    g_tech_mdl_sockfd = -1;
}

int schedule_reconnect(kx_thread_master *master, const char *func, int line) noexcept
{
    if (task_queued())
        return 0;
    if (kx_thread_insert_timer(master, &g_tech_mdl_proc_thread, tech_service_init, nullptr,
                               k_reconnect_seconds, 0) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): kx_thread_insert_timer fail in func: %s, line: %d.\r\n",
                      ::getpid(), g_tech_mdl_name, func, line);
        return -1;
    }
    return 0;
}

}  // namespace ts::client

using namespace ts::client;

extern "C" int tech_service_init(kx_thread *thread)
{
    kx_thread_master *master = thread != nullptr ? thread->master : nullptr;
    int fd = tech_module_connect();
    if (fd < 0) {
        log_failed(__func__, __LINE__);
        return schedule_reconnect(master, __func__, __LINE__);
    }
    g_tech_mdl_sockfd = fd;
    tech_ds_debug("tech-ds-lib(%d: %s: %d): success to connect server\n", ::getpid(),
                  g_tech_mdl_name, fd);
    if (tech_module_sync_to_server() < 0) {
        log_failed(__func__, __LINE__);
        close_module_socket();
        return schedule_reconnect(master, __func__, __LINE__);
    }
    // A failure here has already closed the socket and queued the next try.
    if (tech_module_add_msg_recv_thread(master) == -1)
        log_failed(__func__, __LINE__);
    return 0;
}

extern "C" int tech_module_connect(void)
{
    ts::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client cannot create communication socket\n",
                      ::getpid(), g_tech_mdl_name);
        return -1;
    }
    int reuse = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client setsockopt failed, error[%d]: %s\n", ::getpid(),
                      g_tech_mdl_name, errno, std::strerror(errno));
        return -1;
    }
    char path[512] = {};
    tech_ds_make_tmp_file(k_module_socket, path, sizeof path);
    int ret = tech_ds_sock_connect(sock.get(), path);
    if (ret != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client error on connecting, errno: %d, ret: %d\n",
                      ::getpid(), g_tech_mdl_name, errno, ret);
        return -1;
    }
    if (!service_peer_trusted(sock.get(), path))
        return -1;
    return sock.release();
}

extern "C" int tech_module_sync_to_server(void)
{
    tech_mdl_reg_msg_t record;
    std::memset(&record, 0, sizeof record);
    record.pid = ::getpid();
    record.tech_times = g_tech_mdl_times;
    ts::copy_cut(record.module_name, sizeof record.module_name, g_tech_mdl_name,
                 sizeof record.module_name - 1);
    record.reg_msg = g_tech_reg_msg;
    tech_ds_debug("mdl name %s, reg_msg :%u syn to server.\r\n", g_tech_mdl_name, g_tech_reg_msg);
    if (tech_ds_sock_send_nbk(g_tech_mdl_sockfd, &record, sizeof record) < 0) {
        log_failed(__func__, __LINE__);
        return -1;
    }
    return 0;
}

extern "C" int tech_module_add_msg_recv_thread(kx_thread_master *master)
{
    if (task_queued())
        return 0;
    if (kx_thread_insert_read(master, &g_tech_mdl_proc_thread, tech_module_msg_deal_thread, nullptr,
                              g_tech_mdl_sockfd, 0) >= 0)
        return 0;
    log_failed(__func__, __LINE__);
    close_module_socket();
    return schedule_reconnect(master, __func__, __LINE__);
}
