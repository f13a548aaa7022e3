/* The stand-in system log's own call: an observer of what is logged.
 *
 * <techsupport/kx_syslog.h> declares what libtechsupport expects of the
 * system-log library; this header includes it, never the other way round. */
#ifndef KXPLATFORM_KX_SYSLOG_H
#define KXPLATFORM_KX_SYSLOG_H

#include <techsupport/kx_syslog.h>

#include "api.h"

TECHSUPPORT_BEGIN_DECLS

/* An observer that receives every message passed to printk_syslog_ext after
 * formatting (the text as formatted, without any line end added), in
 * addition to the system log. Tests and host programs use it to see what was
 * logged. NULL removes the observer. The observer may be called from any
 * thread that logs; it must not log itself. */
typedef void (*kx_syslog_observer)(void *context, int level, const char *module,
                                   const char *level_name, const char *text);
KXPLATFORM_API void kx_syslog_set_observer(kx_syslog_observer observer, void *context);

TECHSUPPORT_END_DECLS

#endif /* KXPLATFORM_KX_SYSLOG_H */
