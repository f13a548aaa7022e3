/* What libtechsupport expects of the process's event loop: the task record,
 * the loop handle and the three inserts.
 *
 * On the device the event-loop library provides these; on a development
 * machine libkxplatform does. libtechsupport itself never defines them, and
 * it never makes, runs or frees a loop: the module does, with its loop
 * library's own calls. Off the device, libkxplatform declares its own in
 * <kxplatform/kx_thread.h>, which includes this header: a module that makes
 * its loop with the stand-in includes that one. The library's headers never
 * include the stand-ins', so that what compiles here compiles on the device.
 *
 * A task record (kx_thread) belongs to its caller and is queued by one of the
 * three inserts; its handler runs once, on the thread that runs the loop,
 * with the record's master set. While a record is queued its flag carries
 * KX_THREAD_FLAG_QUEUED; the bit is cleared just before the handler runs, so
 * a handler may queue its own record again. Inserting a record that is
 * already queued fails. The inserts return a negative value on failure.
 *
 * Thread safety: the inserts are called on the loop's thread (or before it
 * runs). */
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

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_KX_THREAD_H */
