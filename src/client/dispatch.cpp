// Receipt of one service message and its hand-over to the module's callback.
// The peer is the service, yet the handler must stand any byte stream: a
// short or broken message only costs the connection, which the cycle
// rebuilds 5 seconds later.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/client_state.h"
#include "common/sock_recv.h"
#include "internal/fixed_text.h"

extern "C" {

TECHSUPPORT_API uint32_t g_detail_start_sec = 0;

}  // extern "C"

namespace ts::client {

int g_tech_mdl_msgflag = -1;
char g_tech_root_dir[k_root_dir_size] = {};

}  // namespace ts::client

using namespace ts::client;

namespace {

// Owns a received body; calloc'd, as the library allocates only through
// malloc and may fail without aborting.
class body_buffer {
public:
    body_buffer() noexcept = default;
    body_buffer(const body_buffer &) = delete;
    body_buffer &operator=(const body_buffer &) = delete;
    ~body_buffer() { std::free(data_); }

    // Room for len bytes and a NUL; the size is an unsigned machine word, so
    // the largest lengths cannot wrap.
    bool allocate(std::int32_t len) noexcept
    {
        data_ = static_cast<char *>(std::calloc(static_cast<std::size_t>(len) + 1, 1));
        return data_ != nullptr;
    }
    char *get() const noexcept { return data_; }

private:
    char *data_ = nullptr;
};

void log_peer_closed(int ret, int err, int line) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): peer socket may be closed, ret: %d, err: %d(%s) in func: "
                  "%s, line: %d\n",
                  ::getpid(), g_tech_mdl_name, ret, err, std::strerror(err),
                  "tech_module_msg_deal_thread", line);
}

// The body as hexadecimal bytes, one record per byte, between two markers.
void log_body(int event, std::int32_t len, const char *body) noexcept
{
    tech_ds_debug("****** dump recv msg body begin, type: %d, len: %d ******\r\n", event, len);
    for (std::int32_t i = 0; i < len; ++i)
        tech_ds_debug("%02x ", static_cast<unsigned>(static_cast<unsigned char>(body[i])));
    tech_ds_debug("\r\n****** dump recv msg body end ******\r\n");
    tech_ds_debug("buf:%s \r\n", body);
}

// Reads the header and the body. False (with its record written) when the
// message could not be read whole.
bool receive_message(tech_mdl_comm_msg_header_t &header, body_buffer &body) noexcept
{
    int ret = tech_ds_sock_recv(g_tech_mdl_sockfd, &header, sizeof header);
    if (ret <= 0) {
        log_peer_closed(ret, errno, __LINE__);
        return false;
    }
    if (ret != static_cast<int>(sizeof header)) {
        int err = errno;
        tech_ds_debug("tech-ds-lib(%d: %s): comm_msg header is wrong, ret: %d, err: %d(%s) in "
                      "func: %s, line: %d\n",
                      ::getpid(), g_tech_mdl_name, ret, err, std::strerror(err),
                      "tech_module_msg_deal_thread", __LINE__);
        return false;
    }
    // Current before the body is read: a message whose body fails still
    // replaces the event it interrupted.
    g_tech_mdl_msgflag = header.msg_type;
    if (header.msg_len <= 0)
        return true;
    if (!body.allocate(header.msg_len)) {
        tech_ds_debug("tech-ds-lib(%d: %s):malloc msg body fail, len:%d, in func:%s, line:%d\r\n",
                      ::getpid(), g_tech_mdl_name, header.msg_len, "tech_module_msg_deal_thread",
                      __LINE__);
        return false;
    }
    // calloc'd already, so the body is not filled with zeros a second time.
    ret = ts::common::recv_exact(g_tech_mdl_sockfd, body.get(), header.msg_len);
    if (ret <= 0) {
        log_peer_closed(ret, errno, __LINE__);
        return false;
    }
    if (ret != header.msg_len) {
        int err = errno;
        tech_ds_debug("tech-ds-lib(%d: %s): comm_msg is not enough, ret: %d, err: %d(%s) in func: "
                      "%s, line: %d\n",
                      ::getpid(), g_tech_mdl_name, ret, err, std::strerror(err),
                      "tech_module_msg_deal_thread", __LINE__);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int tech_module_msg_deal_thread(kx_thread *thread)
{
    kx_thread_master *master = thread != nullptr ? thread->master : nullptr;
    tech_mdl_comm_msg_header_t header{};
    body_buffer body;
    if (!receive_message(header, body)) {
        close_module_socket();
        return schedule_reconnect(master, __func__, __LINE__);
    }

    if (header.msg_type == TECH_E_DETAIL) {
        std::memset(g_tech_root_dir, 0, sizeof g_tech_root_dir);
        if (body.get() != nullptr)
            ts::copy_cut(g_tech_root_dir, sizeof g_tech_root_dir, body.get(),
                         sizeof g_tech_root_dir - 1);
    }
    if (body.get() != nullptr)
        log_body(header.msg_type, header.msg_len, body.get());

    std::uint32_t start = window_clock_seconds();
    reset_detail_dump();
    g_detail_start_sec = start;

    if (g_tech_module_hb != nullptr)
        g_tech_module_hb(static_cast<TECH_EVENT>(header.msg_type), body.get());

    g_tech_mini_space_size =
        static_cast<std::uint64_t>(tech_module_set_mini_space(g_tech_root_dir));
    tech_ds_debug("tech-ds-lib(%d: %s): time_consume: %ds\n", ::getpid(), g_tech_mdl_name,
                  static_cast<int>(window_clock_seconds() - start));
    tech_module_add_msg_recv_thread(master);
    return 0;
}
