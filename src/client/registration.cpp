// Module registration: the module's name, callback and declared events, and
// the start of the connection cycle on the module's own event loop.
#include <techsupport/fsui.h>
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client_state.h"
#include "collect/start_up.h"
#include "internal/fixed_text.h"

namespace ts::client {
namespace {

// Longest name kept, leaving one byte of the field for the NUL.
constexpr std::size_t k_name_max = k_name_size - 1;
constexpr int k_mask_bits = 32;

// Stores mdl_name as the module's name: cut to 32 characters, its first
// "#" made "/". Returns the name stored.
const char *store_name(module_identity &module, const char *mdl_name) noexcept
{
    // Clearing the whole field first keeps the tail of a longer earlier name from surviving a
    // rename.
    std::memset(module.name, 0, sizeof module.name);
    copy_cut(module.name, sizeof module.name, mdl_name, k_name_max);
    // Runs on the stored copy, so the caller's string stays as it was: "a#b#c" is stored as
    // "a/b#c". A "#" beyond the cut is already gone.
    replace_first_hash(module.name);
    return module.name;
}

// Renaming, collection start-up and the hand-over of dump files happen on each call with a name;
// the steps after them run until one call has succeeded. A repeated call therefore returns -1
// although its new name has taken effect.
int register_module(client_state &st, const char *mdl_name, kx_thread_master *master,
                    tech_event_callback_t callback) noexcept
{
    // Refused before any state is touched, so an earlier name and registration stay valid.
    if (mdl_name == nullptr) {
        tech_ds_debug("tech-ds-lib(%d): module name is null.\r\n", ::getpid());
        return -1;
    }
    const char *name = store_name(st.module, mdl_name);
    collect::start_up(name);
    hand_over_pending_dump_files(st.dump_files, name);

    // A later call still renames the module and restarts collection, but
    // keeps the first connection.
    if (st.module.registered) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech mdl lib has been inited.\r\n", ::getpid(), name);
        return -1;
    }
    if (init_fs_info() < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech mdl init_fs_info failed, errno(%d).\r\n",
                      ::getpid(), name, errno);
        return -1;
    }
    // Set before the task is queued. If queuing fails, the callback stays stored, but the next
    // call replaces it.
    st.module.callback = callback;
    // A task that is already queued is left alone, so the link never gets a second one here;
    // master is then not used.
    if (!task_queued(st.link) &&
        kx_thread_insert_event(master, &st.link.task, tech_service_init, nullptr, 0, 0) < 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): failed in func: %s, line: %d, errno: %d\n", ::getpid(),
                      name, "tech_reg_service_callback", __LINE__, errno);
        return -1;
    }
    tech_ds_debug("tech-ds-lib(%d: %s): tech mdl lib inited.\r\n", ::getpid(), name);
    // Set only once a task is queued, so a call that failed earlier can be repeated in full.
    st.module.registered = true;
    fix_dev_intell_dir(st.intell, name);
    return 0;
}

}  // namespace

void replace_first_hash(char *str) noexcept
{
    if (str == nullptr)
        return;
    if (char *hash = std::strchr(str, '#'))
        *hash = '/';
}

}  // namespace ts::client

extern "C" {

int tech_reg_service_callback(const char *mdl_name, kx_thread_master *master,
                              tech_event_callback_t callback)
{
    return ts::client::register_module(ts::client::g_client, mdl_name, master, callback);
}

// The count is stored only when registration succeeds; a repeated call returns -1 and leaves the
// earlier count in place.
int tech_reg_service_callback_times(const char *mdl_name, kx_thread_master *master,
                                    tech_event_callback_t callback, int tech_times)
{
    ts::client::module_identity &module = ts::client::g_client.module;
    if (ts::client::register_module(ts::client::g_client, mdl_name, master, callback) != 0) {
        tech_ds_debug("tech-ds-lib(%d: %s): tech_reg_service_callback failed in func: %s, "
                      "line: %d\n",
                      ::getpid(), module.name, __func__, __LINE__);
        return -1;
    }
    module.times = tech_times;
    return 0;
}

// Empties the set of declared events, so it belongs before the tech_reg_msg_event calls; a later
// call discards what they declared.
void tech_reg_msg_init(void)
{
    ts::client::g_client.module.event_mask = 0;
}

void tech_reg_msg_event(TECH_EVENT event)
{
    // Events outside 0 to 31 are ignored without a report, because shifting a 32-bit value that
    // far is undefined. Event 3 sets 0x8, and declaring it twice changes nothing.
    int bit = static_cast<int>(event);
    if (bit >= 0 && bit < ts::client::k_mask_bits)
        ts::client::g_client.module.event_mask |= UINT32_C(1) << bit;
}

}  // extern "C"
