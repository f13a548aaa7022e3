/* Fault injection by LD_PRELOAD (fault_inject.c, built as the shared object
 * libts_fault_inject.so): between ts_fault_begin and ts_fault_end, the Nth
 * call that libtechsupport makes to one of the chosen C library functions
 * fails with a chosen errno, without reaching the system. Calls made by
 * anything else (the program, the C library itself, the test harness) pass
 * through and are not counted, so that only the library meets the fault.
 *
 * Environment, read by ts_fault_begin:
 *   TS_FAULT_CALLS    comma-separated names of the functions that count:
 *                     malloc, calloc, realloc, open, fopen, opendir, poll, write,
 *                     send, recv, connect, socket, fcntl, mkdir, openat2 (the
 *                     system call, made through syscall(2)), and the
 *                     event loop's kx_thread_insert_event,
 *                     kx_thread_insert_read and kx_thread_insert_timer;
 *                     open also counts openat and openat2, mkdir also
 *                     mkdirat; an open of a directory (O_DIRECTORY) counts
 *                     as opendir
 *   TS_FAULT_NTH      which counted call fails (1: the first); 0 or unset:
 *                     none, the calls are only counted; "every": each
 *                     counted call fails, as on a system without the call
 *                     (openat2 with ENOSYS: a kernel before Linux 5.6)
 *   TS_FAULT_ERRNO    the error it fails with, by name (ENOSPC) or number
 * Otherwise only one call ever fails: the fault is a single event, after
 * which every call goes through again. A call is the library's when it returns into the
 * library's mapping; a call the library makes as its very last act (a tail
 * call, as tech_ds_malloc makes of calloc) returns straight to its caller
 * and so is not counted.
 *
 * Programs reach the control functions through weak declarations, so that
 * they can tell when they were started without the shim. */
#ifndef TS_FAULT_INJECT_H
#define TS_FAULT_INJECT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef TS_FAULT_SHIM
#define TS_FAULT_CONTROL
#else
#define TS_FAULT_CONTROL __attribute__((weak))
#endif

/* What happened between ts_fault_begin and ts_fault_end. */
struct ts_fault_report {
    int calls;         /* counted calls (the failed one included) */
    int injected;      /* 1 when the Nth call was made and failed */
    int error;         /* the errno it failed with */
    char call[32];     /* the function that failed */
    char target[256];  /* its path, or the file behind its descriptor */
    char problem[128]; /* a set-up error of the shim, empty when none */
};

/* Reads the environment and starts counting. */
void ts_fault_begin(void) TS_FAULT_CONTROL;
/* Stops counting (nothing fails afterwards) and fills report. */
void ts_fault_end(struct ts_fault_report *report) TS_FAULT_CONTROL;

#ifdef __cplusplus
}
#endif

#endif /* TS_FAULT_INJECT_H */
