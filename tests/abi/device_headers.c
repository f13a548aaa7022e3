/* The library's public headers as a module on the device meets them: they
 * declare what the library expects of the process and none of the
 * stand-ins' own calls, and they include none of the stand-ins' headers,
 * whether or not those are on the include path. Each of those names is
 * declared here as a type, which no compiler accepts after a declaration of
 * the same name as a function or another type. Compiled only. */
#include <techsupport/api.h>
#include <techsupport/fsui.h>
#include <techsupport/kx_syslog.h>
#include <techsupport/kx_thread.h>
#include <techsupport/list_head.h>
#include <techsupport/tech_client.h>

typedef int kx_thread_master_create;
typedef int kx_thread_master_free;
typedef int kx_thread_run_once;
typedef int kx_thread_run;
typedef int kx_thread_master_stop;
typedef int kx_syslog_observer;
typedef int kx_syslog_set_observer;
