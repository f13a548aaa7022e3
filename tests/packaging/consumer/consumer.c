/* A module-side program as a device team would write it, built against an
 * installed or unpacked tree only: a dump-file registration record and one
 * event on the stand-in loop. It needs no running service. */
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int g_event_value = -1;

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

int main(void)
{
    if (check_record() != 0 || check_event_loop() != 0)
        return 1;
    puts("C consumer: record and event loop work");
    return 0;
}
