/* What libtechsupport expects of the process's system-log library.
 *
 * On the device the system-log library provides these; on a development
 * machine libkxplatform does. libtechsupport itself never defines them.
 * libkxplatform's own call (an observer of what is logged) is declared in
 * <kxplatform/kx_syslog.h>, which includes this header; never the other way
 * round. */
#ifndef TECHSUPPORT_KX_SYSLOG_H
#define TECHSUPPORT_KX_SYSLOG_H

#include "api.h"

TECHSUPPORT_BEGIN_DECLS

typedef enum log_printk_type_e {
    LOG_TYPE_SYSLOG = 1,    /* to the system log */
    LOG_TYPE_DEBUG = 2,     /* debugging output */
    LOG_TYPE_SYSLOG_NBK = 3 /* to the system log, never blocking the caller */
} log_printk_type_e;

/* Sends one formatted message to the system log under the given module and
 * level names. level is a syslog(3) priority (0 emergency .. 7 debug). */
TECHSUPPORT_API void printk_syslog_ext(int level, const char *module, const char *level_name,
                                       log_printk_type_e type, const char *fmt, ...)
    TECHSUPPORT_PRINTF(5, 6);

/* Writes a NUL-terminated text of the current local time into buf, always
 * shorter than size. format selects the layout; libkxplatform writes
 * "YYYY-MM-DD hh:mm:ss " for every value. Nothing is written when buf is
 * NULL or size is 0 or less. */
TECHSUPPORT_API void syslog_get_current_time(char *buf, int size, int format);

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_KX_SYSLOG_H */
