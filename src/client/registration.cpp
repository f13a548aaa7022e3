// Module registration: the module's name, callback and declared events, and
// the start of the connection cycle on the module's own event loop.
#include <techsupport/fsui.h>
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"
#include "internal/fixed_text.h"

extern "C" {

TECHSUPPORT_API tech_event_callback_t g_tech_module_hb = nullptr;
TECHSUPPORT_API uint32_t g_tech_reg_msg = 0;

}  // extern "C"

namespace ts::client {

int g_tech_mdl_times = 1;

void tech_replace_str(char *str) noexcept
{
    if (str == nullptr)
        return;
    if (char *hash = std::strchr(str, '#'))
        *hash = '/';
}

}  // namespace ts::client

namespace {

constexpr std::size_t k_name_max = sizeof g_tech_mdl_name - 1;
constexpr int k_mask_bits = 32;

}  // namespace

using namespace ts::client;

extern "C" TECHSUPPORT_API int tech_reg_service_callback(const char *mdl_name,
                                                         kx_thread_master *master,
                                                         tech_event_callback_t callback)
{
    // Set once a registration has gone through; a later call still renames
    // the module and restarts collection, but keeps the first connection.
    static bool inited = false;

    if (mdl_name == nullptr) {
        tech_ds_debug("tech-ds-lib(%d): module name is null.\r\n", ::getpid());
        return -1;
    }
    std::memset(g_tech_mdl_name, 0, sizeof g_tech_mdl_name);
    ts::copy_cut(g_tech_mdl_name, sizeof g_tech_mdl_name, mdl_name, k_name_max);
    tech_replace_str(g_tech_mdl_name);

    tech_collect_init();
    hand_over_pending_dump_files();

    if (inited) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech mdl lib has been inited.\r\n", ::getpid(),
                      g_tech_mdl_name);
        return -1;
    }
    if (init_fs_info() < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech mdl init_fs_info failed, errno(%d).\r\n",
                      ::getpid(), g_tech_mdl_name, errno);
        return -1;
    }
    g_tech_module_hb = callback;
    if (!task_queued() && kx_thread_insert_event(master, &g_tech_mdl_proc_thread, tech_service_init,
                                                 nullptr, 0, 0) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): failed in func: %s, line: %d, errno: %d\n", ::getpid(),
                      g_tech_mdl_name, __func__, __LINE__, errno);
        return -1;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): tech mdl lib inited.\r\n", ::getpid(), g_tech_mdl_name);
    inited = true;
    tech_set_dev_intell_file_path();
    return 0;
}

extern "C" TECHSUPPORT_API int tech_reg_service_callback_times(const char *mdl_name,
                                                               kx_thread_master *master,
                                                               tech_event_callback_t callback,
                                                               int tech_times)
{
    if (tech_reg_service_callback(mdl_name, master, callback) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech_reg_service_callback failed in func: %s, "
                      "line: %d\n",
                      ::getpid(), g_tech_mdl_name, __func__, __LINE__);
        return -1;
    }
    g_tech_mdl_times = tech_times;
    return 0;
}

extern "C" TECHSUPPORT_API void tech_reg_msg_init(void)
{
    g_tech_reg_msg = 0;
}

extern "C" TECHSUPPORT_API void tech_reg_msg_event(TECH_EVENT event)
{
    int bit = static_cast<int>(event);
    if (bit >= 0 && bit < k_mask_bits)
        g_tech_reg_msg |= UINT32_C(1) << bit;
}
