// Output of the current event: printf-style texts gathered into 4096-byte
// messages, each full buffer delivered at once, within 200 seconds of the
// event's arrival. Nothing is allocated; a module printing many short lines
// costs one send per 4096 characters.
#include <techsupport/tech_client.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "client/client_state.h"
#include "internal/fixed_text.h"

namespace ts::client {

static_assert(offsetof(comm_message, text) == sizeof(tech_mdl_comm_msg_header_t),
              "the text follows the header with nothing in between");

namespace {

constexpr std::size_t k_text_max = 511;
// Output is accepted while fewer seconds than this have passed.
constexpr std::uint32_t k_window_seconds = 201;

// Low 32 bits on both sides: the difference stays right across a wrap.
bool window_closed(std::uint32_t window_start) noexcept
{
    // Every output call asks, so the cheap coarse clock answers first. It
    // never runs ahead of the monotonic clock and lags it by less than a
    // tick, so while it shows the window more than a second short of its end
    // the window is surely open; near the end the monotonic clock decides.
    timespec coarse{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
    if (static_cast<std::uint32_t>(coarse.tv_sec) - window_start < k_window_seconds - 1)
        return false;
    return window_clock_seconds() - window_start >= k_window_seconds;
}

void clear_buffer(pending_output &out) noexcept
{
    out.len = 0;
    out.message.text[0] = '\0';
}

// Appends len characters of text to the pending buffer, which has room.
void append(pending_output &out, const char *text, std::size_t len) noexcept
{
    std::memcpy(out.message.text + out.len, text, len);
    out.len += len;
    out.message.text[out.len] = '\0';
}

}  // namespace

int send_comm_message(int fd, comm_message &message, int type, std::size_t len) noexcept
{
    message.header.msg_type = type;
    message.header.msg_len = static_cast<std::int32_t>(len);
    return tech_ds_sock_send_nbk(fd, &message,
                                 static_cast<int>(sizeof(tech_mdl_comm_msg_header_t) + len));
}

void output_text(client_state &st, const char *fmt, std::va_list args) noexcept
{
    pending_output &out = st.output;
    if (window_closed(st.event.window_start)) {
        clear_buffer(out);
        close_detail_dump(st.dump);
        return;
    }
    // With room for a whole text the format goes straight into the buffer,
    // which it cannot fill; otherwise into a side buffer, from which it is
    // split.
    std::size_t room = k_msg_buf_len - out.len;
    char side[k_text_max + 1];
    char *text = room > k_text_max ? out.message.text + out.len : side;
    std::size_t len = 0;
    if (fmt != nullptr) {
        len = format_cut(text, k_text_max + 1, fmt, args);
        // A NUL produced by the format ends the text, as it ends the buffer.
        len = ::strnlen(text, len);
    }
    if (len == 0) {
        out.message.text[out.len] = '\0';
        log_no_msg(st.module.name, "tech_module_msg_output", __LINE__);
        return;
    }
    if (text != side) {
        out.len += len;
        out.message.text[out.len] = '\0';
        return;
    }
    if (len < room) {
        append(out, text, len);
        return;
    }
    // Split exactly at the buffer's end, lines or not: the first part
    // completes a message, the rest starts the next one.
    append(out, text, room);
    flush_output(st);
    append(out, text + room, len - room);
}

void flush_output(client_state &st) noexcept
{
    constexpr const char *func = "tech_module_msg_output_deal";
    pending_output &out = st.output;
    const char *module = st.module.name;
    if (out.len == 0) {
        log_no_msg(module, func, __LINE__);
        clear_buffer(out);
        return;
    }
    int event = st.event.type;
    if (event == TECH_E_DETAIL) {
        if (!write_detail_dump(st.dump, st.event, module, out.message.text, out.len))
            log_failed(module, func, __LINE__);
    } else if (is_service_output_event(event)) {
        if (send_comm_message(st.link.sockfd, out.message, TECH_E_BASIC, out.len) < 0)
            log_failed(module, func, __LINE__);
    } else {
        log_wrong_event(module, event, func, __LINE__);
    }
    // Text that could not be delivered is not kept.
    clear_buffer(out);
}

}  // namespace ts::client

extern "C" {

void tech_module_msg_output(const char *fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    ts::client::output_text(ts::client::g_client, fmt, args);
    va_end(args);
}

void tech_module_msg_output_deal(void)
{
    ts::client::flush_output(ts::client::g_client);
}

void tech_format_module_name_printf(const char *module_name)
{
    tech_module_msg_output("\r\n------------------ %.32s ------------------\r\n",
                           module_name != nullptr ? module_name : "unknown");
}

}  // extern "C"
