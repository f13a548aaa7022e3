/* techsupport-example-module: a tech-support module in plain C.
 *
 * It declares the events it takes part in, registers with the service under
 * a package/module name, and answers each event: basic and match events
 * with a few lines of output, the detail event with a longer dump that the
 * library writes below the tech directory the service names. Every event is
 * ended with tech_module_msg_deal_completion. Besides, it registers a file
 * of its own for the service to collect (before or after registering the
 * module), and keeps device-intelligence records and experience-collection
 * texts.
 *
 *   techsupport-example-module [--name PKG#MOD] [--event EVENT]...
 *                              [--dump-file PATH]... [--dump-file-early PATH]...
 *
 * EVENT is one of basic, detail, mac, ip, ipv6, multi-ip, multi-ipv6; with
 * none the module takes every event. It runs until SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_FILES 8

static kx_thread_master *g_master;
static time_t g_started;
static unsigned g_handled;

static const struct {
    const char *name;
    TECH_EVENT event;
} g_event_names[] = {
    {"basic", TECH_E_BASIC},
    {"detail", TECH_E_DETAIL},
    {"mac", TECH_E_MATCH_MAC},
    {"ip", TECH_E_MATCH_IP},
    {"ipv6", TECH_E_MATCH_IPV6},
    {"multi-ip", TECH_E_MATCH_MULTI_IP},
    {"multi-ipv6", TECH_E_MATCH_MULTI_IPV6},
};

static void on_stop_signal(int sig)
{
    (void)sig;
    kx_thread_master_stop(g_master); /* safe in a signal handler */
}

static void print_basic(void)
{
    tech_format_module_name_printf(g_tech_mdl_name);
    tech_module_msg_output("pid %d, up %ld s, events handled %u\r\n", (int)getpid(),
                           (long)(time(NULL) - g_started), g_handled);
    tech_module_msg_output(
        "eth0  link 00:1a:2b:3c:4d:5e  inet 192.0.2.10/24  inet6 2001:db8::10/64\r\n");
    tech_module_msg_output("eth1  link 00:1a:2b:3c:4d:5f  inet 198.51.100.7/24\r\n");
    tech_module_msg_output("sessions 3, queue depth 0, last error none\r\n");
}

static void print_detail(void)
{
    int i;
    tech_format_module_name_printf(g_tech_mdl_name);
    for (i = 0; i < 200; ++i)
        tech_module_msg_output("detail record %03d: state ok, counter %d, peer 192.0.2.%d\r\n", i,
                               i * 7, i % 250 + 1);
}

static void print_match(const char *kind, const char *what)
{
    tech_format_module_name_printf(g_tech_mdl_name);
    tech_module_msg_output("matching %s %s: 1 session, 2 routes\r\n", kind, what ? what : "(none)");
}

/* Called on the event loop's thread for each event the service sends. */
static int on_event(TECH_EVENT event, void *body)
{
    const char *text = body;
    switch (event) {
    case TECH_E_BASIC:
        print_basic();
        break;
    case TECH_E_DETAIL:
        print_detail(); /* into the dump file below the tech directory in body */
        break;
    case TECH_E_MATCH_MAC:
        print_match("mac", text);
        break;
    case TECH_E_MATCH_IP:
    case TECH_E_MATCH_MULTI_IP:
        print_match("ipv4", text);
        break;
    case TECH_E_MATCH_IPV6:
    case TECH_E_MATCH_MULTI_IPV6:
        print_match("ipv6", text);
        break;
    default:
        break; /* not an event a service sends: nothing to say */
    }
    ++g_handled;
    tech_intell_sys_output("event %d handled, %u so far", (int)event, g_handled);
    tech_collect_dump("event %d handled\n", (int)event);
    tech_module_msg_deal_completion();
    return 0;
}

/* A file of the module's own for the service to collect. */
static int register_file(const char *path)
{
    FILE *f = fopen(path, "we");
    if (f == NULL) {
        perror(path);
        return -1;
    }
    fprintf(f, "example module state, pid %d, started %ld\n", (int)getpid(), (long)g_started);
    fclose(f);
    return tech_module_reg_dump_file(path);
}

static int usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [--name PKG#MOD] [--event EVENT]... [--dump-file PATH]... "
            "[--dump-file-early PATH]...\n",
            program);
    return 2;
}

int main(int argc, char **argv)
{
    const char *name = "example#module";
    const char *files[MAX_FILES], *early[MAX_FILES];
    int nfiles = 0, nearly = 0, declared = 0, i;
    struct sigaction sa;

    g_started = time(NULL);
    for (i = 1; i < argc; ++i) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        size_t e;
        if (value == NULL)
            return usage(argv[0]);
        if (strcmp(argv[i], "--name") == 0) {
            name = value;
        } else if (strcmp(argv[i], "--dump-file") == 0 && nfiles < MAX_FILES) {
            files[nfiles++] = value;
        } else if (strcmp(argv[i], "--dump-file-early") == 0 && nearly < MAX_FILES) {
            early[nearly++] = value;
        } else if (strcmp(argv[i], "--event") == 0) {
            for (e = 0; e < sizeof g_event_names / sizeof g_event_names[0]; ++e)
                if (strcmp(value, g_event_names[e].name) == 0)
                    break;
            if (e == sizeof g_event_names / sizeof g_event_names[0])
                return usage(argv[0]);
            if (!declared++)
                tech_reg_msg_init();
            tech_reg_msg_event(g_event_names[e].event);
        } else {
            return usage(argv[0]);
        }
        ++i;
    }

    /* Files registered before the module has a name wait in the library and
     * reach the service when the module registers. */
    for (i = 0; i < nearly; ++i)
        register_file(early[i]);

    g_master = kx_thread_master_create();
    if (g_master == NULL) {
        fprintf(stderr, "cannot create the event loop\n");
        return 1;
    }
    if (tech_reg_service_callback(name, g_master, on_event) != 0) {
        fprintf(stderr, "registration of %s failed\n", name);
        kx_thread_master_free(g_master);
        return 1;
    }
    for (i = 0; i < nfiles; ++i)
        register_file(files[i]);
    tech_intell_net_output("started, pid %d", (int)getpid());
    tech_collect_dump("module %s started, pid %d\n", g_tech_mdl_name, (int)getpid());

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* From here on the library works as handlers on this loop: connecting,
     * registering again after every reconnection, and reading events. */
    kx_thread_run(g_master);
    kx_thread_master_free(g_master);
    return 0;
}
