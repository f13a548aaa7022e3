/* A module as a device team would write it, built against an installed or
 * unpacked tree only: a dump-file registration record and one event on the
 * stand-in loop, which need no service. Given a NAME, it then registers
 * under it with the service running below $TMPDIR, declares the basic
 * event, answers the first one it gets and exits 0; it gives up after a
 * minute.
 *
 * The stand-in loop's calls come from <kxplatform/kx_thread.h>, which
 * brings the library's <techsupport/kx_thread.h> with it.
 *
 *   consumer_c [NAME] */
#define _POSIX_C_SOURCE 200809L

#include <kxplatform/kx_thread.h>
#include <techsupport/tech_client.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* How long the module waits for the service to send it a basic event. */
#define WAIT_FOR_EVENT_S 60

static int g_event_value = -1;
static int g_answered;

static int on_event(kx_thread *thread)
{
    g_event_value = thread->u.val;
    return 0;
}

static int check_record(void)
{
    static const char line[] = "/data/core/a.log,pkg/mod";
    unsigned char record[64];
    uint16_t type = 0, len = 0;
    size_t i;
    int n = tech_ds_make_tlv(record, sizeof record, 1, (uint32_t)strlen(line), line);

    if (n != 4 + (int)strlen(line)) {
        fprintf(stderr, "tech_ds_make_tlv returned %d\n", n);
        return 1;
    }
    memcpy(&type, record, sizeof type);
    memcpy(&len, record + 2, sizeof len);
    if (type != 1 || len != strlen(line) || memcmp(record + 4, line, len) != 0) {
        fprintf(stderr, "record holds type %u, length %u\n", (unsigned)type, (unsigned)len);
        return 1;
    }
    for (i = (size_t)n; i < sizeof record; ++i) {
        if (record[i] != 0) {
            fprintf(stderr, "byte %u after the record is %u\n", (unsigned)i, record[i]);
            return 1;
        }
    }
    return 0;
}

static int check_event_loop(void)
{
    kx_thread task;
    kx_thread_master *master = kx_thread_master_create();
    int ran;

    if (master == NULL) {
        fprintf(stderr, "no event loop\n");
        return 1;
    }
    memset(&task, 0, sizeof task);
    if (kx_thread_insert_event(master, &task, on_event, NULL, 42, 0) < 0 ||
        (task.flag & KX_THREAD_FLAG_QUEUED) == 0) {
        fprintf(stderr, "event not queued\n");
        kx_thread_master_free(master);
        return 1;
    }
    ran = kx_thread_run_once(master, 1000);
    kx_thread_master_free(master);
    if (ran != 1 || g_event_value != 42) {
        fprintf(stderr, "loop ran %d handlers, event value %d\n", ran, g_event_value);
        return 1;
    }
    return 0;
}

static int on_tech_event(TECH_EVENT event, void *body)
{
    (void)body;
    if (event == TECH_E_BASIC) {
        tech_module_msg_output("C consumer (pid %d) answers the basic event\r\n", (int)getpid());
        g_answered = 1;
    }
    tech_module_msg_deal_completion();
    return 0;
}

static int answer_one_collection(const char *name)
{
    const time_t deadline = time(NULL) + WAIT_FOR_EVENT_S;
    kx_thread_master *master = kx_thread_master_create();

    if (master == NULL) {
        fprintf(stderr, "no event loop\n");
        return 1;
    }
    tech_reg_msg_init();
    tech_reg_msg_event(TECH_E_BASIC);
    if (tech_reg_service_callback(name, master, on_tech_event) != 0) {
        fprintf(stderr, "registration of %s failed\n", name);
        kx_thread_master_free(master);
        return 1;
    }
    while (!g_answered && time(NULL) < deadline)
        if (kx_thread_run_once(master, 200) < 0)
            break;
    kx_thread_master_free(master);
    if (!g_answered) {
        fprintf(stderr, "%s: no basic event came\n", name);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: %s [NAME]\n", argv[0]);
        return 2;
    }
    if (check_record() != 0 || check_event_loop() != 0)
        return 1;
    puts("C consumer: record and event loop work");
    if (argc == 1)
        return 0;
    if (answer_one_collection(argv[1]) != 0)
        return 1;
    printf("C consumer: %s answered a basic event\n", g_tech_mdl_name);
    return 0;
}
