/* Every public header of both header sets, in plain C99 with pedantic
 * warnings as errors. The program also links against both libraries and
 * calls routines of each, so a declaration without a definition (or the
 * other way round) shows. The stand-ins' headers come after the library's,
 * which they include themselves. */
#include <techsupport/api.h>
#include <techsupport/fsui.h>
#include <techsupport/kx_syslog.h>
#include <techsupport/kx_thread.h>
#include <techsupport/list_head.h>
#include <techsupport/tech_client.h>

#include <kxplatform/api.h>
#include <kxplatform/kx_syslog.h>
#include <kxplatform/kx_thread.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    kx_thread_master *master = kx_thread_master_create();
    int len = tech_ds_strlen("techsupport");
    if (master == NULL || len != 11) {
        fprintf(stderr, "unexpected: master %p, length %d\n", (void *)master, len);
        return 1;
    }
    kx_thread_master_free(master);
    kx_syslog_set_observer(NULL, NULL);
    return 0;
}
