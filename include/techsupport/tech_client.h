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
 *  - The library starts no thread. Routines that say so may wait on the
 *    caller's thread for a busy descriptor, at most 1 second a retry.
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
#include "kx_thread.h"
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
/* Receives exactly len bytes into buf (zero-filled first), waiting for the
 * peer's bytes while the socket is empty, 11 seconds at most; returns len,
 * 0 when the peer closed, or another value on failure. Leaves fd
 * non-blocking. */
TECHSUPPORT_API int tech_ds_sock_recv(int fd, void *buf, int len);
/* Blocking complete send (tech_ds_write); leaves fd blocking. */
TECHSUPPORT_API int tech_ds_sock_send(int fd, const void *buf, int len);
/* Non-blocking complete send that waits at most a second for room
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
/* Writes all len bytes: len, or the failing write's result with errno set;
 * a len of 0 or less writes nothing and is returned as it is. A full socket
 * or pipe is waited for and written as soon as it takes bytes, 11 seconds
 * of waiting at most; other busy or interrupted writes are retried up to 11
 * times a second apart. A peer that has gone fails
 * with EPIPE. ENOMEM and ENOSPC are also stored in g_tech_ds_errno. */
TECHSUPPORT_API int tech_ds_write(int fd, const void *buf, int len);
/* As tech_ds_write with up to times seconds of waiting or retries (0: none). */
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
    uint16_t type;                             /* record type */
    uint16_t len;                              /* number of value bytes */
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
/* Appends dumpfile (at most its first 510 characters) and a line feed to the
 * shared dump-file list: 0, or -1. len, the text's length, only decides
 * whether the line is taken: a len of 511 or more is refused and nothing is
 * written. Does not take the lock. */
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

/* A module registers once, from the thread that runs its event loop, then
 * runs that loop: every later step of the conversation with the service is a
 * handler on it. Registration, output, completion and the handlers share
 * process-wide state without locks; call them from the loop's thread, or
 * serialise them. */

/* Collection events. The service sends 0 to 6 (1 with the tech directory as
 * body), the module answers with 7, 8 or 9. A callback receives whatever
 * code the service sent, also one outside this list, so in C++ the type
 * holds any int. */
/* The formatter cannot lay out a declaration with a preprocessor branch
 * inside it. */
/* clang-format off */
typedef enum TECH_EVENT
#ifdef __cplusplus
    : int
#endif
{
    TECH_E_BASIC = 0,               /* collect basic information */
    TECH_E_DETAIL = 1,              /* collect details into a dump file */
    TECH_E_MATCH_MAC = 2,           /* information matching a MAC address */
    TECH_E_MATCH_IP = 3,            /* matching an IPv4 address */
    TECH_E_MATCH_IPV6 = 4,          /* matching an IPv6 address */
    TECH_E_MATCH_MULTI_IP = 5,      /* matching several IPv4 addresses */
    TECH_E_MATCH_MULTI_IPV6 = 6,    /* matching several IPv6 addresses */
    TECH_E_BASIC_COMPLETION = 7,    /* a basic or match event is finished */
    TECH_E_DETAIL_COMPLETION = 8,   /* a detail event is finished */
    TECH_E_DETAIL_NOSPC = 9,        /* a detail event ended for lack of space */
    TECH_E_MAX = 10                 /* number of codes; never sent */
} TECH_EVENT;
/* clang-format on */

/* Header of every message on the module socket after the registration
 * record, in host byte order; msg_len body bytes follow, without a NUL. */
typedef struct tech_mdl_comm_msg_header {
    int32_t msg_type; /* a TECH_EVENT value, or 0 for output text */
    int32_t msg_len;  /* body bytes that follow; 0 or less: none */
} tech_mdl_comm_msg_header_t;

/* The 48-byte record a module sends, without header, first on every
 * connection to the module socket; host byte order, padding zero. */
typedef struct tech_mdl_reg_msg {
    int32_t pid;          /* process id of the module */
    int32_t tech_times;   /* the value given to tech_reg_service_callback_times, else 1 */
    char module_name[33]; /* g_tech_mdl_name, the rest zero */
    uint32_t reg_msg;     /* g_tech_reg_msg: bit e set for each declared event e */
} tech_mdl_reg_msg_t;

/* The record's layout is what the service reads: 48 bytes, the name at 8,
 * the mask at 44 after 3 bytes of padding. The condition reads best as
 * written. */
/* clang-format off */
typedef char tech_mdl_reg_msg_layout_check[
    (sizeof(tech_mdl_reg_msg_t) == 48 && offsetof(tech_mdl_reg_msg_t, tech_times) == 4 &&
     offsetof(tech_mdl_reg_msg_t, module_name) == 8 &&
     offsetof(tech_mdl_reg_msg_t, reg_msg) == 44) ? 1 : -1];
/* clang-format on */

/* Types of a TLV record on the dump-file registration socket. */
typedef enum tech_msg_type {
    TECH_TYPE_CMD = 0,  /* not sent by the library */
    TECH_TYPE_DUMP = 1, /* one dump-file registration line */
    TECH_TYPE_MAX = 2   /* number of types; never sent */
} tech_msg_type_t;

/* A dump file registered before the module had a name, waiting for
 * registration to hand it over. */
typedef struct tech_dumpfile {
    struct list_head list;    /* link in the pending list, oldest first */
    char dump_file_name[512]; /* the file name, NUL-terminated */
} tech_dumpfile_t;

/* The module's event callback: called once per service message on the
 * loop's thread, with the message's code and a NUL-terminated copy of its
 * body (NULL when it has none). The copy is freed when the callback
 * returns; the result is not used. */
typedef int (*tech_event_callback_t)(TECH_EVENT event, void *body);

/* The registered module name: at most 32 characters, its first "#" turned
 * into "/"; empty until registration. The text before its first "/" is the
 * package, the rest the module. */
TECHSUPPORT_API extern char g_tech_mdl_name[33];
/* The callback of the first successful registration. */
TECHSUPPORT_API extern tech_event_callback_t g_tech_module_hb;
/* Declared events: bit e (1 << e) for each event e; sent on every connection. */
TECHSUPPORT_API extern uint32_t g_tech_reg_msg;
/* Seconds of CLOCK_MONOTONIC (low 32 bits) when the current event
 * arrived: output is accepted until 200 seconds after it. */
TECHSUPPORT_API extern uint32_t g_detail_start_sec;
/* Directory of the device-intelligence files, root
 * "/mng/tech_support/dev_intell/"; empty until registration. */
TECHSUPPORT_API extern char g_tech_umo_file_path[256];
/* Slot (0 to 100) of the next record in the system and the network file. */
TECHSUPPORT_API extern int g_tech_interll_sys_pos;
TECHSUPPORT_API extern int g_tech_interll_net_pos;

/* Registers the module: stores the name (cut to 32 characters, first "#"
 * made "/"), starts experience collection, hands over pending dump files,
 * initialises the storage table, stores the callback and queues the
 * connection to the service on master's loop. 0, or -1 for a NULL name, a
 * second registration (whose name is taken all the same), a storage table
 * that cannot be set up or a start that cannot be queued. */
TECHSUPPORT_API int tech_reg_service_callback(const char *mdl_name, kx_thread_master *master,
                                              tech_event_callback_t callback);
/* The same, and on success sends tech_times in every registration record. */
TECHSUPPORT_API int tech_reg_service_callback_times(const char *mdl_name, kx_thread_master *master,
                                                    tech_event_callback_t callback, int tech_times);
/* Clears the declared events. */
TECHSUPPORT_API void tech_reg_msg_init(void);
/* Declares one event (0 to 31; other values are ignored). */
TECHSUPPORT_API void tech_reg_msg_event(TECH_EVENT event);

/* Loop handler: one connection attempt; on failure a new attempt is queued
 * 5 seconds later. 0, or -1 when no new attempt could be queued. */
TECHSUPPORT_API int tech_service_init(kx_thread *thread);
/* A socket connected to root "/mng/tech_support/.tech_mdl_listen" whose
 * listener runs as root or as this process's effective user, or -1. */
TECHSUPPORT_API int tech_module_connect(void);
/* Sends the registration record on the module socket: 0, or -1. */
TECHSUPPORT_API int tech_module_sync_to_server(void);
/* Arms the read of the next service message on master's loop: 0, or -1
 * (the socket is then closed and a reconnection queued where possible). */
TECHSUPPORT_API int tech_module_add_msg_recv_thread(kx_thread_master *master);

/* Loop handler: reads one service message, makes it the current event and
 * calls the callback; any receive failure closes the socket and queues a
 * reconnection 5 seconds later. 0, or -1 when that could not be queued. */
TECHSUPPORT_API int tech_module_msg_deal_thread(kx_thread *thread);
/* The free space (in 1000 bytes) that detail output leaves in tech_dir's
 * file system: 1024 for a path containing "data", the kernel's memory
 * reserve + 2048 for one containing "tmp", else 0; -1 for NULL. */
TECHSUPPORT_API int tech_module_set_mini_space(const char *tech_dir);

/* printf-style output for the current event, at most 511 characters a call,
 * gathered into messages of up to 4096 bytes: sent to the service (basic
 * and match events) or appended to the detail dump file. Dropped once 200
 * seconds have passed since the event arrived. */
TECHSUPPORT_API void tech_module_msg_output(const char *fmt, ...) TECHSUPPORT_PRINTF(1, 2);
/* Delivers what output has gathered, now. */
TECHSUPPORT_API void tech_module_msg_output_deal(void);
/* Ends the current event: delivers pending output and tells the service how
 * the event ended (7, 8, or 9 when detail output ran out of space). */
TECHSUPPORT_API void tech_module_msg_deal_completion(void);
/* Prints "\r\n------------------ NAME ------------------\r\n" as output
 * (NAME cut to 32 characters, "unknown" for NULL, printed as it is). */
TECHSUPPORT_API void tech_format_module_name_printf(const char *module_name);
/* Opens tech directory "/details/" NAME "/" MODULE "_" TIME ".log" (NAME
 * the module name, MODULE what follows its first "/"); the directory must
 * exist. A descriptor, or -1. */
TECHSUPPORT_API int tech_module_open_dump_file(void);
/* Closes dump_fd when it is 0 or more. */
TECHSUPPORT_API void tech_moudle_close_dump_file(int dump_fd);
/* Space available to unprivileged users on cal_dir's file system, in units
 * of 1000 bytes; all bits set for NULL or a file system that cannot be
 * queried. */
TECHSUPPORT_API unsigned long tech_module_cal_dir_left_size(const char *cal_dir);

/* Hands dump_file (1 to 60 characters) to the service for collection, as
 * the line "FILE,MODULE": over root "/mng/tech_support/.tech_listen", else
 * appended to the shared dump-file list. Before registration the name waits
 * for it. 0 when queued, sent or written; -1 otherwise. */
TECHSUPPORT_API int tech_module_reg_dump_file(const char *dump_file);

/* Device-intelligence files: g_tech_umo_file_path "sys/" (file_type 1) or
 * "net/" (file_type 2) followed by the module part of the module name; rings
 * of 101 records of 150 bytes (time stamp, at most 127 characters of text,
 * "\r\n", zero bytes). */
/* Copies the directory of file_type's files into path (len bytes): its
 * length; -3 for a NULL path, -4 for an unknown type, -1 when it does not fit. */
TECHSUPPORT_API int tech_get_dev_intell_file_path(char *path, int len, int file_type);
/* Write one record into the system or the network file. */
TECHSUPPORT_API void tech_intell_sys_output(const char *fmt, ...) TECHSUPPORT_PRINTF(1, 2);
TECHSUPPORT_API void tech_intell_net_output(const char *fmt, ...) TECHSUPPORT_PRINTF(1, 2);

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_TECH_CLIENT_H */
