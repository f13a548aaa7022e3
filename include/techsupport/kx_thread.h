/* What libtechsupport expects of the process's event loop.
 *
 * On the device the event-loop library provides these; on a development
 * machine libkxplatform does. libtechsupport itself never defines them.
 *
 * A task record (kx_thread) belongs to its caller and is queued by one of the
 * three inserts; its handler runs once, on the thread that runs the loop,
 * with the record's master set. While a record is queued its flag carries
 * KX_THREAD_FLAG_QUEUED; the bit is cleared just before the handler runs, so
 * a handler may queue its own record again. Inserting a record that is
 * already queued fails. The inserts return a negative value on failure.
 *
 * Thread safety: the inserts and kx_thread_run_once/kx_thread_run are called
 * on the loop's thread (or before it runs); kx_thread_master_stop may be
 * called from any thread. */
#ifndef TECHSUPPORT_KX_THREAD_H
#define TECHSUPPORT_KX_THREAD_H

#include <sys/time.h>

#include "api.h"

TECHSUPPORT_BEGIN_DECLS

typedef struct kx_thread_master kx_thread_master; /* opaque loop handle */
typedef struct kx_thread kx_thread;

/* Bit of kx_thread.flag that is set while the record is queued. */
#define KX_THREAD_FLAG_QUEUED 0x02

struct kx_thread {
    struct kx_thread *next;         /* link used by the loop */
    struct kx_thread *prev;         /* link used by the loop */
    kx_thread_master *master;       /* the loop that runs the handler */
    int (*func)(kx_thread *thread); /* the handler */
    void *zg;                       /* opaque, unused by the stand-in loop */
    void *arg;                      /* the argument given at insertion */
    unsigned char type;             /* which insert queued the record */
    unsigned char priority;         /* unused by the stand-in loop */
    unsigned char index;            /* unused by the stand-in loop */
    unsigned char flag;             /* KX_THREAD_FLAG_QUEUED while queued */
    union {
        int val;              /* value of an event */
        int fd;               /* descriptor of a read watch */
        struct timeval sands; /* due time of a timer, monotonic clock */
    } u;
    unsigned short pfd_index; /* unused by the stand-in loop */
    char name[11];            /* unused by the stand-in loop */
    void *vec;                /* unused by the stand-in loop */
};

/* Runs func once, soon. val is stored in the record's u.val. */
TECHSUPPORT_API int kx_thread_insert_event(kx_thread_master *master, kx_thread *thread,
                                           int (*func)(kx_thread *), void *arg, int val,
                                           int reserved);
/* Runs func once when fd becomes readable (data or end of stream). */
TECHSUPPORT_API int kx_thread_insert_read(kx_thread_master *master, kx_thread *thread,
                                          int (*func)(kx_thread *), void *arg, int fd,
                                          int reserved);
/* Runs func once, seconds from now on the monotonic clock. */
TECHSUPPORT_API int kx_thread_insert_timer(kx_thread_master *master, kx_thread *thread,
                                           int (*func)(kx_thread *), void *arg, int seconds,
                                           int reserved);

/* The stand-in loop's own operations (libkxplatform only). */

/* A new loop, or NULL when it cannot be set up. */
TECHSUPPORT_API kx_thread_master *kx_thread_master_create(void);
/* Releases the loop; records still queued are dropped with their flag
 * cleared. NULL is ignored. */
TECHSUPPORT_API void kx_thread_master_free(kx_thread_master *master);
/* Runs what is due, waiting at most timeout_ms (-1: no limit) for something
 * to become due. Returns the number of handlers run, -1 on error. */
TECHSUPPORT_API int kx_thread_run_once(kx_thread_master *master, int timeout_ms);
/* Runs the loop until kx_thread_master_stop. Returns 0, or -1 on error. */
TECHSUPPORT_API int kx_thread_run(kx_thread_master *master);
/* Makes kx_thread_run return after the handler that is running, if any.
 * Safe from any thread and from a signal handler. */
TECHSUPPORT_API void kx_thread_master_stop(kx_thread_master *master);

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_KX_THREAD_H */
