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
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/unique_fd.h"

namespace ts::client {
namespace {

// Joined from two shared names, each with its own leading "/". The common:: qualifier matters: the
// constant defined here has the same name as the last part, and unqualified it would refer to
// itself.
constexpr auto k_module_socket =
    common::join_names("/", common::k_service_dir, "/", common::k_module_socket);

}  // namespace

// One task object serves both the reconnect timer and the socket read, so this flag says that one
// of them is pending, not which.
bool task_queued(const service_link &link) noexcept
{
    return (link.task.flag & KX_THREAD_FLAG_QUEUED) != 0;
}

void close_module_socket(service_link &link) noexcept
{
    // 0 is a valid descriptor, so only negative values count as closed; the -1 set below makes a
    // second call harmless.
    if (link.sockfd >= 0)
        ::close(link.sockfd);
    link.sockfd = -1;
}

// Returns 0 when the timer is queued or the task was already pending, and -1 when the timer could
// not be queued, in which case nothing here starts another try. func and line come from the
// caller, so the log points at the step that failed.
int schedule_reconnect(service_link &link, const char *module, kx_thread_master *master,
                       const char *func, int line) noexcept
{
    if (task_queued(link))
        return 0;
    if (kx_thread_insert_timer(master, &link.task, tech_service_init, nullptr, k_reconnect_seconds,
                               0) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): kx_thread_insert_timer fail in func: %s, line: %d.\r\n",
                      ::getpid(), module, func, line);
        return -1;
    }
    return 0;
}

// Runs one whole attempt. A result of 0 does not mean connected: it is also returned when the
// attempt failed but a retry is queued. After a failed connect or registration, -1 means that the
// retry timer could not be queued either.
int start_connection(client_state &st, kx_thread_master *master) noexcept
{
    constexpr const char *func = "tech_service_init";
    const char *module = st.module.name;
    int fd = connect_module_socket(module);
    if (fd < 0) {
        log_failed(module, func, __LINE__);
        return schedule_reconnect(st.link, module, master, func, __LINE__);
    }
    // Stored before registration because close_module_socket and arm_receive both take the
    // descriptor from the link.
    st.link.sockfd = fd;
    tech_ds_debug("tech-ds-lib(%d: %s: %d): success to connect server\n", ::getpid(), module, fd);
    if (send_registration(fd, st.module) < 0) {
        log_failed(module, func, __LINE__);
        // Must precede the retry, which opens a new socket and overwrites sockfd; the old
        // descriptor would otherwise leak.
        close_module_socket(st.link);
        return schedule_reconnect(st.link, module, master, func, __LINE__);
    }
    // A failure here has already closed the socket and queued the next try.
    if (arm_receive(st.link, module, master) == -1)
        log_failed(module, func, __LINE__);
    return 0;
}

// Returns a connected descriptor that the caller must close, or -1. The link is left untouched,
// and sock owns the descriptor until release, so the early returns do not leak it.
int connect_module_socket(const char *module) noexcept
{
    unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client cannot create communication socket\n",
                      ::getpid(), module);
        return -1;
    }
    int reuse = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client setsockopt failed, error[%d]: %s\n", ::getpid(),
                      module, errno, std::strerror(errno));
        return -1;
    }
    char path[512] = {};
    tech_ds_make_tmp_file(k_module_socket.text, path, sizeof path);
    int ret = tech_ds_sock_connect(sock.get(), path);
    if (ret != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): Client error on connecting, errno: %d, ret: %d\n",
                      ::getpid(), module, errno, ret);
        log_first_connection_failure(module, path);
        return -1;
    }
    // The peer is checked once connected but before the descriptor is handed out, so
    // start_connection sends no registration to a peer that fails the check.
    if (!service_peer_trusted(sock.get(), path, module)) {
        log_first_connection_failure(module, path);
        return -1;
    }
    return sock.release();
}

int send_registration(int fd, const module_identity &module) noexcept
{
    tech_mdl_reg_msg_t record;
    // The whole struct is sent, so padding and the bytes after a short name must be zeroed, or
    // stack contents would go out with them.
    std::memset(&record, 0, sizeof record);
    record.pid = ::getpid();
    record.tech_times = module.times;
    // A name too long for the field is cut to leave room for the terminator.
    copy_cut(record.module_name, sizeof record.module_name, module.name,
             sizeof record.module_name - 1);
    record.reg_msg = module.event_mask;
    tech_ds_debug("mdl name %s, reg_msg :%u syn to server.\r\n", module.name, module.event_mask);
    if (tech_ds_sock_send_nbk(fd, &record, sizeof record) < 0) {
        log_failed(module.name, "tech_module_sync_to_server", __LINE__);
        return -1;
    }
    return 0;
}

// Returns 0 if a task was already pending, the read was queued, or the read failed and the
// reconnect timer took its place; -1 means neither could be queued. For example, if the read on
// descriptor 7 is refused, 7 is closed, sockfd becomes -1 and a successful timer insertion still
// yields 0.
int arm_receive(service_link &link, const char *module, kx_thread_master *master) noexcept
{
    constexpr const char *func = "tech_module_add_msg_recv_thread";
    if (task_queued(link))
        return 0;
    if (kx_thread_insert_read(master, &link.task, tech_module_msg_deal_thread, nullptr, link.sockfd,
                              0) >= 0)
        return 0;
    log_failed(module, func, __LINE__);
    close_module_socket(link);
    return schedule_reconnect(link, module, master, func, __LINE__);
}

}  // namespace ts::client

extern "C" {

// Also the callback of the reconnect timer, so each retry runs the full attempt again on the
// master taken from the thread that fired.
int tech_service_init(kx_thread *thread)
{
    return ts::client::start_connection(ts::client::g_client, ts::client::master_of(thread));
}

// The descriptor goes to the caller and is not stored in the shared link, so
// tech_module_sync_to_server does not pick it up from here.
int tech_module_connect(void)
{
    return ts::client::connect_module_socket(ts::client::g_client.module.name);
}

// Sends on the link's stored socket, which start_connection sets.
int tech_module_sync_to_server(void)
{
    const ts::client::client_state &st = ts::client::g_client;
    return ts::client::send_registration(st.link.sockfd, st.module);
}

int tech_module_add_msg_recv_thread(kx_thread_master *master)
{
    ts::client::client_state &st = ts::client::g_client;
    return ts::client::arm_receive(st.link, st.module.name, master);
}

}  // extern "C"
