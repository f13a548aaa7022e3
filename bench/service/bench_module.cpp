// A module for the collection benchmark: on every basic event it prints
// `bytes` of 100-character lines through the module library, then
// completes. bench_module NAME BYTES; runs until SIGTERM.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "lines.h"

namespace {

kx_thread_master *g_master = nullptr;
long g_lines = 0;
char g_name[16];

int on_event(TECH_EVENT, void *)
{
    for (long i = 0; i < g_lines; ++i)
        tech_module_msg_output(SVC_BENCH_LINE_FORMAT, static_cast<int>(i), g_name,
                               ts::bench::service::kPadding);
    tech_module_msg_deal_completion();
    return 0;
}

extern "C" void on_stop(int)
{
    kx_thread_master_stop(g_master);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::strncpy(g_name, argv[1], sizeof g_name - 1);
    g_lines = std::atol(argv[2]) / static_cast<long>(ts::bench::service::kLineLength);
    g_master = kx_thread_master_create();
    tech_reg_msg_init();
    tech_reg_msg_event(TECH_E_BASIC);
    if (g_master == nullptr || tech_reg_service_callback(argv[1], g_master, on_event) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    kx_thread_run(g_master);
    kx_thread_master_free(g_master);
    return 0;
}
