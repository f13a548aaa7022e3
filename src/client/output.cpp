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
    out.settled = 0;
    out.texts = 0;
    out.message.text[0] = '\0';
}

// Notes that a text as the format gave it starts at the buffer's end.
void note_text(pending_output &out) noexcept
{
    out.starts[out.texts++] = static_cast<std::uint16_t>(out.len);
}

// Appends len characters of text to the pending buffer, which has room.
void append(pending_output &out, const char *text, std::size_t len) noexcept
{
    std::memcpy(out.message.text + out.len, text, len);
    out.len += len;
    out.message.text[out.len] = '\0';
}

// Cuts each text noted since the last settling at the first NUL that its
// format produced, as if it had been measured when it came, and closes the
// gaps. One search over the new part of the buffer finds that there is
// none, which is nearly always so.
void settle(pending_output &out) noexcept
{
    char *text = out.message.text;
    if (std::memchr(text + out.settled, '\0', out.len - out.settled) != nullptr) {
        std::size_t to = out.settled;
        for (std::size_t i = 0; i < out.texts; ++i) {
            const std::size_t from = out.starts[i];
            const std::size_t end = i + 1 < out.texts ? out.starts[i + 1] : out.len;
            const std::size_t kept = ::strnlen(text + from, end - from);
            std::memmove(text + to, text + from, kept);
            to += kept;
        }
        out.len = to;
        text[out.len] = '\0';
    }
    out.settled = out.len;
    out.texts = 0;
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
    std::size_t len = fmt != nullptr ? format_cut(text, k_text_max + 1, fmt, args) : 0;
    // A NUL produced by the format ends the text, as it ends the buffer; a
    // text that starts with one is none. Any later NUL is cut by settle,
    // which every decision that depends on the exact length waits for: a
    // length or a buffer's fill can only shrink by it.
    if (len == 0 || text[0] == '\0') {
        out.message.text[out.len] = '\0';
        log_no_msg(st.module.name, "tech_module_msg_output", __LINE__);
        return;
    }
    if (text != side) {
        note_text(out);
        out.len += len;
        out.message.text[out.len] = '\0';
        return;
    }
    if (len >= room) {
        settle(out);
        room = k_msg_buf_len - out.len;
        len = ::strnlen(text, len);
    }
    if (len < room) {
        note_text(out);
        append(out, text, len);
        return;
    }
    // Split exactly at the buffer's end, lines or not: the first part
    // completes a message, the rest starts the next one.
    append(out, text, room);
    flush_output(st);
    append(out, text + room, len - room);
    out.settled = out.len;
}

void flush_output(client_state &st) noexcept
{
    constexpr const char *func = "tech_module_msg_output_deal";
    pending_output &out = st.output;
    const char *module = st.module.name;
    settle(out);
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
