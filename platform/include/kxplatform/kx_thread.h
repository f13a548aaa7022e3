/* The stand-in event loop's own calls: how a program off the device makes,
 * runs, stops and frees the loop whose inserts libtechsupport uses.
 *
 * On the device the platform's event-loop library has calls of its own for
 * this; libtechsupport never makes any of them, so they are no part of
 * <techsupport/kx_thread.h>, which declares the task record, the loop handle
 * and the three inserts. This header includes that one, and a module that
 * makes its loop with the stand-in includes this one; the library's headers
 * never include the stand-ins'.
 *
 * Thread safety: kx_thread_run_once and kx_thread_run are called on the
 * loop's thread, like the inserts; kx_thread_master_stop may be called from
 * any thread. */
#ifndef KXPLATFORM_KX_THREAD_H
#define KXPLATFORM_KX_THREAD_H

#include <techsupport/kx_thread.h>

#include "api.h"

TECHSUPPORT_BEGIN_DECLS

/* A new loop, or NULL when it cannot be set up. */
KXPLATFORM_API kx_thread_master *kx_thread_master_create(void);
/* Releases the loop; records still queued are dropped with their flag
 * cleared. NULL is ignored. */
KXPLATFORM_API void kx_thread_master_free(kx_thread_master *master);
/* Runs what is due, waiting at most timeout_ms (-1: no limit) for something
 * to become due. Returns the number of handlers run, -1 on error. */
KXPLATFORM_API int kx_thread_run_once(kx_thread_master *master, int timeout_ms);
/* Runs the loop until kx_thread_master_stop. Returns 0, or -1 on error. */
KXPLATFORM_API int kx_thread_run(kx_thread_master *master);
/* Makes kx_thread_run return after the handler that is running, if any.
 * Safe from any thread and from a signal handler. */
KXPLATFORM_API void kx_thread_master_stop(kx_thread_master *master);

TECHSUPPORT_END_DECLS

#endif /* KXPLATFORM_KX_THREAD_H */
