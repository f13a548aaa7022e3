// The client's exported variables, defined once, and the one state object
// whose fields refer to them.
#include "client/client_state.h"

extern "C" {

char g_tech_mdl_name[33] = {};
tech_event_callback_t g_tech_module_hb = nullptr;
uint32_t g_tech_reg_msg = 0;
uint32_t g_detail_start_sec = 0;
char g_tech_umo_file_path[256] = {};
int g_tech_interll_sys_pos = 0;
int g_tech_interll_net_pos = 0;

}  // extern "C"

namespace ts::client {

constinit client_state g_client{
    .module = {g_tech_mdl_name, g_tech_module_hb, g_tech_reg_msg, 1, false},
    .link = {-1, {}},
    .event = {-1, {}, g_detail_start_sec, 0},
    .output = {{}, 0, 0, 0, {}},
    .dump = {k_dump_none, {}},
    .dump_files = {{nullptr, nullptr}, false, -1},
    .intell = {g_tech_umo_file_path, g_tech_interll_sys_pos, g_tech_interll_net_pos, 0},
};

}  // namespace ts::client
