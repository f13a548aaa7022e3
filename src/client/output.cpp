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

comm_message g_tech_mdl_comm_msg{};
std::size_t g_tech_mdl_msg_len = 0;

static_assert(offsetof(comm_message, text) == sizeof(tech_mdl_comm_msg_header_t),
              "the text follows the header with nothing in between");

namespace {

constexpr std::size_t k_text_max = 511;
// Output is accepted while fewer seconds than this have passed.
constexpr std::uint32_t k_window_seconds = 201;

// Low 32 bits on both sides: the difference stays right across a wrap.
bool window_closed() noexcept
{
    // Every output call asks, so the cheap coarse clock answers first. It
    // never runs ahead of the monotonic clock and lags it by less than a
    // tick, so while it shows the window more than a second short of its end
    // the window is surely open; near the end the monotonic clock decides.
    timespec coarse{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
    if (static_cast<std::uint32_t>(coarse.tv_sec) - g_detail_start_sec < k_window_seconds - 1)
        return false;
    return window_clock_seconds() - g_detail_start_sec >= k_window_seconds;
}

void clear_buffer() noexcept
{
    g_tech_mdl_msg_len = 0;
    g_tech_mdl_comm_msg.text[0] = '\0';
}

// Appends len characters of text to the pending buffer, which has room.
void append(const char *text, std::size_t len) noexcept
{
    std::memcpy(g_tech_mdl_comm_msg.text + g_tech_mdl_msg_len, text, len);
    g_tech_mdl_msg_len += len;
    g_tech_mdl_comm_msg.text[g_tech_mdl_msg_len] = '\0';
}

}  // namespace

int send_comm_message(int type, std::size_t len) noexcept
{
    g_tech_mdl_comm_msg.header.msg_type = type;
    g_tech_mdl_comm_msg.header.msg_len = static_cast<std::int32_t>(len);
    return tech_ds_sock_send_nbk(g_tech_mdl_sockfd, &g_tech_mdl_comm_msg,
                                 static_cast<int>(sizeof(tech_mdl_comm_msg_header_t) + len));
}

}  // namespace ts::client

using namespace ts::client;

extern "C" void tech_module_msg_output(const char *fmt, ...)
{
    if (window_closed()) {
        clear_buffer();
        close_detail_dump();
        return;
    }
    // With room for a whole text the format goes straight into the buffer,
    // which it cannot fill; otherwise into a side buffer, from which it is
    // split.
    std::size_t room = k_msg_buf_len - g_tech_mdl_msg_len;
    char side[k_text_max + 1];
    char *text = room > k_text_max ? g_tech_mdl_comm_msg.text + g_tech_mdl_msg_len : side;
    std::size_t len = 0;
    if (fmt != nullptr) {
        std::va_list args;
        va_start(args, fmt);
        len = ts::format_cut(text, k_text_max + 1, fmt, args);
        va_end(args);
        // A NUL produced by the format ends the text, as it ends the buffer.
        len = ::strnlen(text, len);
    }
    if (len == 0) {
        g_tech_mdl_comm_msg.text[g_tech_mdl_msg_len] = '\0';
        log_no_msg(__func__, __LINE__);
        return;
    }
    if (text != side) {
        g_tech_mdl_msg_len += len;
        g_tech_mdl_comm_msg.text[g_tech_mdl_msg_len] = '\0';
        return;
    }
    if (len < room) {
        append(text, len);
        return;
    }
    // Split exactly at the buffer's end, lines or not: the first part
    // completes a message, the rest starts the next one.
    append(text, room);
    tech_module_msg_output_deal();
    append(text + room, len - room);
}

extern "C" void tech_module_msg_output_deal(void)
{
    if (g_tech_mdl_msg_len == 0) {
        log_no_msg(__func__, __LINE__);
        clear_buffer();
        return;
    }
    int event = g_tech_mdl_msgflag;
    if (event == TECH_E_DETAIL) {
        if (!write_detail_dump(g_tech_mdl_comm_msg.text, g_tech_mdl_msg_len))
            log_failed(__func__, __LINE__);
    } else if (is_service_output_event(event)) {
        if (send_comm_message(TECH_E_BASIC, g_tech_mdl_msg_len) < 0)
            log_failed(__func__, __LINE__);
    } else {
        log_wrong_event(__func__, __LINE__);
    }
    // Text that could not be delivered is not kept.
    clear_buffer();
}

extern "C" void tech_format_module_name_printf(const char *module_name)
{
    tech_module_msg_output("\r\n------------------ %.32s ------------------\r\n",
                           module_name != nullptr ? module_name : "unknown");
}
