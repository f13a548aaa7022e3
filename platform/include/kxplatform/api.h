/* Declaration helper of the libkxplatform headers.
 *
 * KXPLATFORM_API marks a name that libkxplatform exports beyond what
 * libtechsupport expects of the process; everything else in the library is
 * hidden. The interface that libtechsupport expects (the three inserts,
 * the system-log calls) is declared by <techsupport/kx_thread.h> and
 * <techsupport/kx_syslog.h>, whose TECHSUPPORT_API exports it from here. */
#ifndef KXPLATFORM_API_H
#define KXPLATFORM_API_H

#if defined(__GNUC__) || defined(__clang__)
#define KXPLATFORM_API __attribute__((visibility("default")))
#else
#define KXPLATFORM_API
#endif

#endif /* KXPLATFORM_API_H */
