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

namespace ts::client {
namespace {

constexpr const char *k_func = "tech_module_msg_deal_thread";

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

void log_peer_closed(const char *module, int ret, int err, int line) noexcept
{
    tech_ds_debug("tech-ds-lib(%d: %s): peer socket may be closed, ret: %d, err: %d(%s) in func: "
                  "%s, line: %d\n",
                  ::getpid(), module, ret, err, std::strerror(err), k_func, line);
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

// Reads the header and the body of one message from fd. The message's type
// becomes event.type as soon as the header is in: a message whose body
// fails still replaces the event it interrupted. False (with its record
// written) when the message could not be read whole.
bool receive_message(int fd, const char *module, current_event &event,
                     tech_mdl_comm_msg_header_t &header, body_buffer &body) noexcept
{
    int ret = tech_ds_sock_recv(fd, &header, sizeof header);
    if (ret <= 0) {
        log_peer_closed(module, ret, errno, __LINE__);
        return false;
    }
    if (ret != static_cast<int>(sizeof header)) {
        int err = errno;
        tech_ds_debug("tech-ds-lib(%d: %s): comm_msg header is wrong, ret: %d, err: %d(%s) in "
                      "func: %s, line: %d\n",
                      ::getpid(), module, ret, err, std::strerror(err), k_func, __LINE__);
        return false;
    }
    event.type = header.msg_type;
    if (header.msg_len <= 0)
        return true;
    if (!body.allocate(header.msg_len)) {
        tech_ds_debug("tech-ds-lib(%d: %s):malloc msg body fail, len:%d, in func:%s, line:%d\r\n",
                      ::getpid(), module, header.msg_len, k_func, __LINE__);
        return false;
    }
    // calloc'd already, so the body is not filled with zeros a second time.
    ret = common::recv_exact(fd, body.get(), header.msg_len);
    if (ret <= 0) {
        log_peer_closed(module, ret, errno, __LINE__);
        return false;
    }
    if (ret != header.msg_len) {
        int err = errno;
        tech_ds_debug("tech-ds-lib(%d: %s): comm_msg is not enough, ret: %d, err: %d(%s) in func: "
                      "%s, line: %d\n",
                      ::getpid(), module, ret, err, std::strerror(err), k_func, __LINE__);
        return false;
    }
    return true;
}

// A detail event's body is the tech directory, at most 511 bytes of it.
void keep_tech_dir(current_event &event, const char *body) noexcept
{
    std::memset(event.tech_dir, 0, sizeof event.tech_dir);
    if (body != nullptr)
        copy_cut(event.tech_dir, sizeof event.tech_dir, body, sizeof event.tech_dir - 1);
}

}  // namespace

int handle_message(client_state &st, kx_thread_master *master) noexcept
{
    const char *module = st.module.name;
    tech_mdl_comm_msg_header_t header{};
    body_buffer body;
    if (!receive_message(st.link.sockfd, module, st.event, header, body)) {
        close_module_socket(st.link);
        return schedule_reconnect(st.link, module, master, k_func, __LINE__);
    }
    if (header.msg_type == TECH_E_DETAIL)
        keep_tech_dir(st.event, body.get());
    if (body.get() != nullptr)
        log_body(header.msg_type, header.msg_len, body.get());

    std::uint32_t start = window_clock_seconds();
    reset_detail_dump(st.dump);
    st.event.window_start = start;

    if (st.module.callback != nullptr)
        st.module.callback(static_cast<TECH_EVENT>(header.msg_type), body.get());

    st.event.min_free_space = static_cast<std::uint64_t>(mini_space_for(module, st.event.tech_dir));
    tech_ds_debug("tech-ds-lib(%d: %s): time_consume: %ds\n", ::getpid(), module,
                  static_cast<int>(window_clock_seconds() - start));
    arm_receive(st.link, module, master);
    return 0;
}

}  // namespace ts::client

extern "C" {

int tech_module_msg_deal_thread(kx_thread *thread)
{
    return ts::client::handle_message(ts::client::g_client, ts::client::master_of(thread));
}

}  // extern "C"
