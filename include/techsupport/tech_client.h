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

#include <stddef.h>
#include <stdint.h>

#include "api.h"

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

/* Appends one time-stamped record to root "/mng/tech_support/.tech_ds_dbg.txt";
 * no line end is added. The file is emptied first once it exceeds 128 KiB. */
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
 * removed first), or -1. */
TECHSUPPORT_API int tech_ds_sock_listen(const char *path);
/* One accepted connection, or -1. */
TECHSUPPORT_API int tech_ds_sock_accept(int fd);
/* Clears (bk) or sets (nbk) O_NONBLOCK on fd; errors are ignored. */
TECHSUPPORT_API void tech_ds_sock_bk(int fd);
TECHSUPPORT_API void tech_ds_sock_nbk(int fd);
/* Receives exactly len bytes, retrying a busy socket up to 11 times a second
 * apart; returns len, 0 when the peer closed, or another value on failure.
 * Leaves fd non-blocking. */
TECHSUPPORT_API int tech_ds_sock_recv(int fd, void *buf, int len);
/* Blocking complete send (tech_ds_write); leaves fd blocking. */
TECHSUPPORT_API int tech_ds_sock_send(int fd, const void *buf, int len);
/* Non-blocking complete send with one retry after a second
 * (tech_ds_write_times with times 1); leaves fd non-blocking. */
TECHSUPPORT_API int tech_ds_sock_send_nbk(int fd, const void *buf, int len);
/* A Unix stream socket with a 4096-byte send buffer, or -1. */
TECHSUPPORT_API int tech_ds_sock_unix(void);
/* Connects fd (made blocking) to the socket at path: 0, or -1 with errno. */
TECHSUPPORT_API int tech_ds_sock_connect(int fd, const char *path);

/* A process-wide recursive lock offered to callers; the library never takes
 * it itself. tech_ds_lock returns 0, or -1 when the lock fails. */
TECHSUPPORT_API int tech_ds_lock(void);
TECHSUPPORT_API void tech_ds_unlock(void);

/* Opens file_name read-write, appending, created with mode 0777 when missing,
 * with synchronous writes: a descriptor, or -1. */
TECHSUPPORT_API int tech_ds_open(const char *file_name);
/* Writes all len bytes, retrying a busy descriptor up to 11 times a second
 * apart: len, or the failing write's result. */
TECHSUPPORT_API int tech_ds_write(int fd, const void *buf, int len);
/* As tech_ds_write with up to times retries. */
TECHSUPPORT_API int tech_ds_write_times(int fd, const void *buf, int len, int times);
/* Reads one line byte by byte into buf (zero-filled first): the bytes read,
 * the line feed or NUL that ends it included; at most buflen bytes, without a
 * terminator when the line fills buf. 0 at end of file, -1 on error. Leaves
 * fd blocking. */
TECHSUPPORT_API int tech_ds_read_line(int fd, void *buf, size_t buflen);
/* Writes "_" and the local time as 14 digits (YYYYmmddHHMMSS) into time_buf,
 * which needs 16 bytes: time_buf, or NULL. */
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
/* The shared dump-file list opened for appending, or -1. */
TECHSUPPORT_API int tech_ds_open_dumpfile(void);
/* Appends dumpfile (len characters, at most 510) and a line feed to the
 * shared dump-file list: 0, or -1. Does not take the lock. */
TECHSUPPORT_API int tech_ds_write_dumpfile(const char *dumpfile, size_t len);

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_TECH_CLIENT_H */
