// The end of an event: pending output is delivered, then the service learns
// how the event ended. Completion is not bound to the output window.
#include <techsupport/tech_client.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"
#include "internal/fixed_text.h"

namespace ts::client {
namespace {

// The type and body of a detail completion, the body written into
// message.text: the tech directory when space or memory ran out; otherwise
// no body, except the path of the dump file (empty when none was opened)
// for a module whose name contains "sysmon".
int detail_completion(const client_state &st, comm_message &message, std::size_t &len) noexcept
{
    char *body = message.text;
    const std::size_t size = sizeof message.text;
    if (g_tech_ds_errno == ENOMEM || g_tech_ds_errno == ENOSPC) {
        len = copy_cut(body, size, st.event.tech_dir, size - 1);
        return TECH_E_DETAIL_NOSPC;
    }
    len = std::strstr(st.module.name, "sysmon") != nullptr
              ? copy_cut(body, size, st.dump.path, size - 1)
              : 0;
    return TECH_E_DETAIL_COMPLETION;
}

}  // namespace

void complete_event(client_state &st) noexcept
{
    constexpr const char *func = "tech_module_msg_deal_completion";
    flush_output(st);
    comm_message &message = st.output.message;
    std::memset(&message, 0, sizeof message);
    const char *module = st.module.name;
    int event = st.event.type;
    if (event == TECH_E_DETAIL) {
        std::size_t len = 0;
        int type = detail_completion(st, message, len);
        if (send_comm_message(st.link.sockfd, message, type, len) < 0)
            log_failed(module, func, __LINE__);
        reset_detail_dump(st.dump);
        g_tech_ds_errno = -1;
    } else if (is_service_output_event(event)) {
        if (send_comm_message(st.link.sockfd, message, TECH_E_BASIC_COMPLETION, 0) < 0)
            log_failed(module, func, __LINE__);
    } else {
        log_wrong_event(module, event, func, __LINE__);
    }
    st.event.type = -1;
}

}  // namespace ts::client

extern "C" {

void tech_module_msg_deal_completion(void)
{
    ts::client::complete_event(ts::client::g_client);
}

}  // extern "C"
