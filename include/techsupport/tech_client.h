/* techsupport: the tech-support client library.
 *
 * A process on the device (a module) links this library to take part in the
 * device's tech-support service. This header declares the module service
 * client, the common support routines (tech_ds_*) and experience collection
 * (tech_collect_*).
 *
 * Conventions, once for the whole header:
 *  - Results: 0, a descriptor, a count or a pointer on success; -1, a
 *    negative errno value, a specific negative code or NULL on failure.
 *    Failures reach the caller only through results and g_tech_ds_errno;
 *    diagnostics go to the library's own log below the temporary root.
 *  - The temporary root is $TMPDIR, or "/tmp" when it is unset, read anew on
 *    every use. Runtime files and sockets live below root "/mng/tech_support".
 *  - Texts are NUL-terminated unless a length is given. Buffers are fixed-size
 *    and text is cut, never grown; a path that would not fit its buffer is
 *    refused rather than cut.
 *  - The library starts no thread. Routines that say so may sleep on the
 *    caller's thread between retries (1 second a pause).
 *  - Every descriptor the library opens is close-on-exec, and no write of the
 *    library raises SIGPIPE in the process.
 *  - Memory returned by tech_ds_malloc is released with tech_ds_free. */
#ifndef TECHSUPPORT_TECH_CLIENT_H
#define TECHSUPPORT_TECH_CLIENT_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "api.h"
#include "list_head.h"

TECHSUPPORT_BEGIN_DECLS

/* ---- Common support routines ------------------------------------------ */

/* Shared error slot: ENOMEM or ENOSPC from the last file open or write that
 * failed with one of them; -1 when none is recorded. Not synchronised. */
TECHSUPPORT_API extern int g_tech_ds_errno;

/* Writes root + filename into path (pathlen bytes, zero-filled first) after
 * creating root "/mng" and root "/mng/tech_support" when missing. When a
 * directory cannot be created path is left exactly as passed; when the result
 * would not fit pathlen bytes path is left empty. */
TECHSUPPORT_API void tech_ds_make_tmp_file(const char *filename, char *path, int pathlen);

/* Appends one record to root "/mng/tech_support/.tech_ds_dbg.txt": a
 * 16-character local-time stamp ("Mar  9 14:05:07 ") and at most 495
 * characters of the expanded format; no line end is added. The file is
 * emptied first once it exceeds 128 KiB. A record that has no place is
 * dropped. errno is left as the caller had it. */
TECHSUPPORT_API void tech_ds_debug(const char *fmt, ...) TECHSUPPORT_PRINTF(1, 2);

/* size zero-filled bytes, or NULL. */
TECHSUPPORT_API void *tech_ds_malloc(size_t size);
/* Releases ptr; NULL is ignored. */
TECHSUPPORT_API void tech_ds_free(void *ptr);
/* strcmp(3) that orders NULL before every text and equal to NULL. */
TECHSUPPORT_API int tech_ds_strcmp(const char *s1, const char *s2);
/* strlen(3), 0 for NULL. */
TECHSUPPORT_API int tech_ds_strlen(const char *s);

/* A listening Unix stream socket bound to path (any file at path is
 * removed first), or -1. A path longer than 107 characters is refused. */
TECHSUPPORT_API int tech_ds_sock_listen(const char *path);
/* One accepted connection, or -1. */
TECHSUPPORT_API int tech_ds_sock_accept(int fd);
/* Clears (bk) or sets (nbk) O_NONBLOCK on fd; errors are ignored. */
TECHSUPPORT_API void tech_ds_sock_bk(int fd);
TECHSUPPORT_API void tech_ds_sock_nbk(int fd);
/* Receives exactly len bytes into buf (zero-filled first), retrying a busy
 * socket up to 11 times a second apart; returns len, 0 when the peer closed,
 * or another value on failure. Leaves fd non-blocking. */
TECHSUPPORT_API int tech_ds_sock_recv(int fd, void *buf, int len);
/* Blocking complete send (tech_ds_write); leaves fd blocking. */
TECHSUPPORT_API int tech_ds_sock_send(int fd, const void *buf, int len);
/* Non-blocking complete send with one retry after a second
 * (tech_ds_write_times with times 1); leaves fd non-blocking. Switching a
 * descriptor that is already non-blocking costs no second system call. */
TECHSUPPORT_API int tech_ds_sock_send_nbk(int fd, const void *buf, int len);
/* A Unix stream socket with a 4096-byte send buffer, or -1. */
TECHSUPPORT_API int tech_ds_sock_unix(void);
/* Connects fd (made blocking) to the socket at path: 0, or -1 with errno.
 * A path longer than 107 characters is refused with ENAMETOOLONG. */
TECHSUPPORT_API int tech_ds_sock_connect(int fd, const char *path);

/* A process-wide recursive lock offered to callers; the library never takes
 * it itself. tech_ds_lock returns 0, or -1 when the lock fails. */
TECHSUPPORT_API int tech_ds_lock(void);
TECHSUPPORT_API void tech_ds_unlock(void);

/* Opens file_name read-write, appending, created with mode 0777 when missing,
 * with synchronous writes: a descriptor, or -1. */
TECHSUPPORT_API int tech_ds_open(const char *file_name);
/* Writes all len bytes, retrying a busy descriptor up to 11 times a second
 * apart: len, or the failing write's result with errno set; a len of 0 or
 * less writes nothing and is returned as it is. A peer that has gone fails
 * with EPIPE. ENOMEM and ENOSPC are also stored in g_tech_ds_errno. */
TECHSUPPORT_API int tech_ds_write(int fd, const void *buf, int len);
/* As tech_ds_write with up to times retries (0: none). */
TECHSUPPORT_API int tech_ds_write_times(int fd, const void *buf, int len, int times);
/* Reads one line byte by byte into buf (zero-filled first): the bytes read,
 * the line feed or NUL that ends it included; at most buflen bytes, without a
 * terminator when the line fills buf. 0 at end of file, -1 on error. Leaves
 * fd blocking. */
TECHSUPPORT_API int tech_ds_read_line(int fd, void *buf, size_t buflen);
/* Writes "_" and the local time as 14 digits (YYYYmmddHHMMSS) into time_buf,
 * zero-filling time_len bytes first: time_buf, or NULL. A buffer of fewer
 * than 16 bytes is refused and left untouched. */
TECHSUPPORT_API char *tech_ds_gettime(char *time_buf, int time_len);

/* ---- TLV records and the shared dump-file list ------------------------ */

/* Largest TLV record, header included. */
#define TECH_TLV_MAX_SIZE 512

/* One type-length-value record in host byte order; 4 + len bytes of it are
 * meaningful. */
typedef struct tech_msg {
    uint16_t type;                           /* record type */
    uint16_t len;                            /* number of value bytes */
    unsigned char data[TECH_TLV_MAX_SIZE - 4]; /* the value, no terminator */
} tech_msg_t;

/* Builds one record in buf (zero-filled first): 4 + len, or -1 when buf or
 * value is NULL or the record exceeds buf_len or 512 bytes. */
TECHSUPPORT_API int tech_ds_make_tlv(void *buf, size_t buf_len, uint16_t type, uint32_t len,
                                     const void *value);
/* Takes the exclusive lock of the shared dump-file list without waiting: the
 * lock file's descriptor (close it to release the lock), or -1. */
TECHSUPPORT_API int tech_ds_lock_dumpfile(void);
/* The shared dump-file list root "/mng/tech_support/.tech_dump.txt" opened
 * for synchronous appending, or -1. */
TECHSUPPORT_API int tech_ds_open_dumpfile(void);
/* Appends dumpfile (its first len characters, len at most 510) and a line
 * feed to the shared dump-file list: 0, or -1. Does not take the lock. */
TECHSUPPORT_API int tech_ds_write_dumpfile(const char *dumpfile, size_t len);

/* ---- Experience collection ---------------------------------------------- */

/* Collection files below root "/exper_collect": one directory per day
 * (YYYYMMDD), below it the package part and the module part of the module
 * name, holding 1.txt, 2.txt, ...; a file takes further texts while it is
 * below 100000 bytes. A new file needs the collection root's file system to
 * have at least 5000 KiB available and at most 70% used; otherwise the text
 * is dropped. Diagnostics go to root "/mng/tech_support/tech_collect/.MOD.txt",
 * emptied first once it reaches 50001 bytes. */

/* One module directory that this process created. */
typedef struct tech_file_info {
    struct list_head list; /* link in tech_info_file_t.file_list */
    char file_dir[256];    /* the module directory's path */
} tech_file_info_t;

/* The process's collection state. Written by tech_collect_init and, under
 * g_tech_exper_mutex, by tech_collect_dump. */
typedef struct tech_info_file {
    bool init_flag;             /* start-up completed: texts are written */
    bool root_dir_exist;        /* root_dir and log_path are built */
    char root_dir[256];         /* collection root: root "/exper_collect" */
    int32_t file_seq;           /* number of the current file; 0 on a new day */
    char file_dir_date[32];     /* date of file_dir, YYYYMMDD; empty at first */
    char file_dir[256];         /* current module directory */
    int32_t file_num;           /* entries in file_list */
    struct list_head file_list; /* tech_file_info_t entries, oldest first */
    char pkg_name[36];          /* module name before its first "/" */
    char mdl_name[36];          /* module name after its first "/", or all */
    char log_path[256];         /* collection diagnostic log; empty at first */
} tech_info_file_t;

TECHSUPPORT_API extern tech_info_file_t g_tech_exper_collect;
/* Serialises tech_collect_dump within the process; set up again by every
 * tech_collect_init. */
TECHSUPPORT_API extern pthread_mutex_t g_tech_exper_mutex;

/* Starts collection for the module named in g_tech_mdl_name, clearing what
 * an earlier start-up left. Failures go to the system log and leave
 * collection off. Must not overlap a tech_collect_dump on another thread. */
TECHSUPPORT_API void tech_collect_init(void);
/* Appends the formatted text (at most 511 bytes, nothing added) to the
 * module's current collection file. Safe from any thread. A text that cannot
 * be written is dropped, with a record in the diagnostic log; a NULL fmt
 * writes nothing. */
TECHSUPPORT_API void tech_collect_dump(const char *fmt, ...) TECHSUPPORT_PRINTF(1, 2);

/* ---- Module service client ---------------------------------------------- */

/* The registered module name: at most 32 characters, its first "#" turned
 * into "/"; empty until registration. */
TECHSUPPORT_API extern char g_tech_mdl_name[33];

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_TECH_CLIENT_H */
