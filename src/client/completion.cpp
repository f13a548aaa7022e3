// The end of an event: pending output is delivered, then the service learns
// how the event ended. Completion is not bound to the output window.
#include <techsupport/tech_client.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"
#include "internal/fixed_text.h"

using namespace ts::client;

namespace {

// The type and body of a detail completion: the tech directory when space
// or memory ran out; otherwise no body, except the path of the dump file
// (empty when none was opened) for a module whose name contains "sysmon".
int detail_completion(std::size_t &len) noexcept
{
    char *body = g_tech_mdl_comm_msg.text;
    const std::size_t size = sizeof g_tech_mdl_comm_msg.text;
    if (g_tech_ds_errno == ENOMEM || g_tech_ds_errno == ENOSPC) {
        len = ts::copy_cut(body, size, g_tech_root_dir, size - 1);
        return TECH_E_DETAIL_NOSPC;
    }
    len = std::strstr(g_tech_mdl_name, "sysmon") != nullptr
              ? ts::copy_cut(body, size, g_tech_dump_file, size - 1)
              : 0;
    return TECH_E_DETAIL_COMPLETION;
}

}  // namespace

extern "C" void tech_module_msg_deal_completion(void)
{
    tech_module_msg_output_deal();
    std::memset(&g_tech_mdl_comm_msg, 0, sizeof g_tech_mdl_comm_msg);
    int event = g_tech_mdl_msgflag;
    if (event == TECH_E_DETAIL) {
        std::size_t len = 0;
        int type = detail_completion(len);
        if (send_comm_message(type, len) < 0)
            log_failed(__func__, __LINE__);
        reset_detail_dump();
        g_tech_ds_errno = -1;
    } else if (is_service_output_event(event)) {
        if (send_comm_message(TECH_E_BASIC_COMPLETION, 0) < 0)
            log_failed(__func__, __LINE__);
    } else {
        log_wrong_event(__func__, __LINE__);
    }
    g_tech_mdl_msgflag = -1;
}
