// A module for the service's tests, on the module library: it declares the
// events given, and answers each one as its mode says.
//   test_module NAME MODE [EVENT-CODE]...
// MODE: answer (print, complete), never (print, flush, never complete),
// hang (print, flush, then block in the callback until killed).
#include <kxplatform/kx_thread.h>
#include <techsupport/tech_client.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

kx_thread_master *g_master = nullptr;
std::string g_mode;

int on_event(TECH_EVENT event, void *body)
{
    tech_module_msg_output("module %s got event %d body [%s]\n", g_tech_mdl_name,
                           static_cast<int>(event), body ? static_cast<const char *>(body) : "");
    if (g_mode == "never" || g_mode == "hang") {
        tech_module_msg_output_deal();
        if (g_mode == "hang") {
            // Tells the test that the output is sent and the callback blocked.
            const char *tmp = std::getenv("TMPDIR");
            std::string marker = std::string(tmp != nullptr ? tmp : "/tmp") + "/hanging";
            if (FILE *f = std::fopen(marker.c_str(), "we"))
                std::fclose(f);
            for (;;)
                ::pause();
        }
        return 0;
    }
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
    if (argc < 3)
        return 2;
    g_mode = argv[2];
    if (argc > 3) {
        tech_reg_msg_init();
        for (int i = 3; i < argc; ++i)
            tech_reg_msg_event(static_cast<TECH_EVENT>(std::atoi(argv[i])));
    }
    g_master = kx_thread_master_create();
    if (g_master == nullptr || tech_reg_service_callback(argv[1], g_master, on_event) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    kx_thread_run(g_master);
    kx_thread_master_free(g_master);
    return 0;
}
