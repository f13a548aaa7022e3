/* techsupport storage utilities.
 *
 * The device's storage places (flash, second flash, SATA, USB, SD, install,
 * storage, temporary, NFS) with lookups and path resolution, the directories
 * and environment of virtual device instances (VSDs), the fixed working
 * directory, media homes, a watch list over inotify with an event reader, a
 * watch-rules file, a mount that probes file-system types, and the USB and SD
 * lamps. Every name here is exported by libtechsupport.
 *
 * Conventions: results are 0, a count or a pointer on success and -1, a
 * negative errno value or NULL on failure; buffers are fixed-size and texts
 * cut to them. Storage-table messages go to standard output when
 * libfsui_debug_level allows; the watch, mount and lamp routines print their
 * fixed texts on standard output or error. */
#ifndef TECHSUPPORT_FSUI_H
#define TECHSUPPORT_FSUI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "api.h"
#include "list_head.h"

TECHSUPPORT_BEGIN_DECLS

/* ---- Storage table, lookups, VSD directories, environment, media homes --- */

/* ---- Watch list, event reader and watch rules ---------------------------- */

/* A process-wide inotify instance and a list that maps each watch descriptor
 * back to the path it was placed on. Nothing here takes a lock: the list,
 * inotify_fd and inotify_error are shared by the whole process, so calls come
 * from one thread or are serialised by the caller. Most failures set
 * inotify_error (an errno value, E2BIG for a full list) and print a short
 * line on standard error; a null path or table argument is refused (-1,
 * NULL or no effect) without a crash, with EINVAL where inotify_error is
 * set. Before inotify_initialize the list is empty. */

/* Longest path stored in a watch-list entry; longer paths are cut to it. */
#define FS_INOTIFY_PATH_MAX 127
/* Most entries the watch list holds. */
#define FS_INOTIFY_LIST_MAX 5000

/* One watch-list entry: a heap block owned by the list. */
typedef struct fs_inotify {
    int wd;                                 /* watch descriptor from the kernel */
    char path[FS_INOTIFY_PATH_MAX + 1];     /* the path, cut, zero-filled */
    struct list_head list;                  /* links of the watch list */
} fs_inotify_t;

/* The paths of a list file (construct_path_list). Both arrays and every
 * string in them belong to the caller, who frees each with free(3). */
typedef struct FileList {
    char **watch_files;   /* paths to watch, file order, NULL-terminated */
    char **exclude_files; /* paths after a leading "@", NULL-terminated */
    int error;            /* 0, or the errno value of the failure */
} FileList;

/* Sentinel of the watch list, newest entry first. */
TECHSUPPORT_API extern struct list_head inotify_head;
/* Descriptor of the process's inotify instance; 0 before initialisation. */
TECHSUPPORT_API extern int inotify_fd;
/* Error code of the last failure, cleared at the start of the operations
 * that set it. */
TECHSUPPORT_API extern int inotify_error;

/* Creates the inotify instance (blocking reads) and empties the list: 0, or
 * -1 with inotify_fd holding the failed result and the list untouched. A
 * second call releases the entries of the first; the old descriptor stays
 * open, since callers may still hold it. */
TECHSUPPORT_API int inotify_initialize(void);
/* The value of inotify_error. */
TECHSUPPORT_API int get_inotify_error(void);

/* Links a new entry (path cut to 127 characters) in front of the list: 0, or
 * -1 with inotify_error E2BIG (5000 entries already), ENOMEM or EINVAL. */
TECHSUPPORT_API int inotify_add_watch_list(const char *path, int wd);
/* Removes and frees every entry with exactly this path; the kernel's watches
 * and inotify_error are left alone. */
TECHSUPPORT_API void inotify_del_watch_by_name(const char *path);
/* wd of the newest entry with exactly this path, or -1. */
TECHSUPPORT_API int inotify_walk_list_with_filename(const char *filename);
/* Path of the newest entry with this descriptor (a pointer into the entry,
 * valid until it is removed), or NULL. */
TECHSUPPORT_API char *inotify_walk_list_with_wd(int wd);
/* The same as inotify_walk_list_with_wd. */
TECHSUPPORT_API char *find_inotify_filename_from_wd(int wd);
/* Replaces the path of the newest entry named old_name with new_name (cut to
 * 127 characters): 0, or -1 when no entry has old_name. */
TECHSUPPORT_API int inotify_replace_filename(const char *old_name, const char *new_name);

/* Places a watch with the mask events and lists it. Returns 0 both when the
 * watch was listed and when the kernel refused it: a refusal shows only in
 * get_inotify_error. -1 for a null filename or a descriptor the kernel
 * should never return. */
TECHSUPPORT_API int inotify_watch_file(const char *filename, int events);
/* Removes the kernel watch of the newest entry with this path, then every
 * entry with the path: 0 (also when none was listed), or -1 when the kernel
 * refused and the list is unchanged. */
TECHSUPPORT_API int inotify_remove_watch_by_name(const char *filename);
/* Watches every directory of the tree at path, deepest first, each under a
 * path ending in "/"; files get no watch, symbolic links inside the tree are
 * never followed, and sub-directories that are unreadable, looping or gone
 * are skipped. exclude_list (NULL-terminated, or NULL) names directories to
 * leave out with everything below them; one trailing "/" on an entry is
 * ignored. A path that is no directory is watched as a file. 0, or -1 with
 * inotify_error; watches already placed stay. */
TECHSUPPORT_API int inotify_watch_recursively_with_exclude(const char *path, int events,
                                                           char **exclude_list);
/* Reads the list file filename: lines beginning with "@" give exclude_files
 * (the text after it), other non-empty lines watch_files, one trailing line
 * feed removed; lines over 4095 characters are taken in pieces. When the
 * file cannot be opened or memory for the arrays is missing, both arrays are
 * NULL and error holds errno. When an array cannot grow, the lines of its
 * kind that follow are dropped and error is ENOMEM; when reading fails,
 * error holds errno and the arrays hold the lines read before. Arrays
 * returned with an error are still NULL-terminated and belong to the
 * caller. */
TECHSUPPORT_API FileList construct_path_list(const char *filename);
/* Waits up to timeout seconds (0 or less: without limit) for events and
 * reads all pending ones in one read into a heap block stored in *event,
 * which the caller frees (also after a failed read). Returns the block's
 * length in 16-byte units, or -1 on time-out (inotify_error 0) or failure. */
TECHSUPPORT_API int inotify_next_events(int timeout, char **event);
/* Prints the list, newest first, on standard output. */
TECHSUPPORT_API void print_inotify_list(void);

/* File states of a watch rule. */
enum {
    OPEN = 0,   /* "open" */
    CLOSE = 1,  /* "close" */
    MODIFY = 2, /* "modify" */
    TRUNC = 3,  /* "trunc" */
    STATUS_NUM = 4
};

/* Actions of a watch rule. */
enum {
    IGNORE = 0,  /* "ignore" */
    RESTART = 1, /* "restart" */
    UPGRADE = 2, /* "upgrade" */
    ACTION_NUM = 3
};

/* One row of the state-name table. */
typedef struct status_table {
    int status;    /* state code */
    char str[128]; /* its name, zero-terminated */
} status_table_t;

/* One row of the action-name table. */
typedef struct action_table {
    int action;    /* action code */
    char str[128]; /* its name, zero-terminated */
} action_table_t;

/* The name tables in code order; writable. */
TECHSUPPORT_API extern status_table_t inotify_status_table[STATUS_NUM];
TECHSUPPORT_API extern action_table_t inotify_action_table[ACTION_NUM];

/* Name of the first row with this code (a pointer into the table), or NULL. */
TECHSUPPORT_API char *get_state_str(int state);
TECHSUPPORT_API char *get_action_str(int action);
/* Code of the first row whose name begins with str (the empty text matches
 * the first row), or -1. */
TECHSUPPORT_API int get_state_from_str(const char *str);
TECHSUPPORT_API int get_action_from_str(const char *str);

/* Appends the rule "state action filename" to "/tmp/fs_rule.conf" (created
 * when missing, never through a symbolic link, with a header line when its
 * first line has none). 0, or -1 when filename is NULL, missing, holds a line
 * feed or is too long for a 511-character rule line, the codes are out of
 * range, the file cannot be opened, read or written, or a rule's path
 * already begins with filename. */
TECHSUPPORT_API int fsui_inotify_register(const char *filename, int state, int action);
/* Replaces "/etc/main_ver" with the placeholder version and removes
 * "/etc/rootfs_ver": 0 (also when the final rename fails), or -1 when the
 * placeholder cannot be written, leaving "/etc/main_ver" as it was. */
TECHSUPPORT_API int inotify_change_mainver(void);


/* ---- Type-probing mount --------------------------------------------------- */

/* Allocation that reports exhaustion: when the result is NULL and size is
 * not 0, "malloc : memory exhausted" (or "realloc : memory exhausted")
 * followed by ": " and a line feed goes to standard error. The allocator's
 * result is returned in every case; a failed xrealloc leaves ptr valid. */
TECHSUPPORT_API void *xmalloc(size_t size);
TECHSUPPORT_API void *xrealloc(void *ptr, size_t size);

/* A singly linked list of pointers, represented by a pointer to its first
 * node (NULL: empty). The nodes belong to the list; the payloads belong to
 * whoever added them. Not synchronised. */
typedef struct llist_s {
    char *data;            /* the payload; never looked into */
    struct llist_s *link;  /* the next node; NULL in the last one */
} llist_t;

/* Appends data as the last node of *list_head. When the node cannot be
 * allocated nothing is added. A NULL list_head is ignored. */
TECHSUPPORT_API void llist_add_to_end(llist_t **list_head, void *data);
/* Removes the first node of *head and returns its payload; NULL for an
 * empty list or a NULL head. */
TECHSUPPORT_API void *llist_pop(llist_t **head);
/* Releases every node from elm on, and hands each payload to freeit when it
 * is not NULL. The caller's first-node pointer is left dangling. */
TECHSUPPORT_API void llist_free(llist_t *elm, void (*freeit)(void *data));

/* Reads characters up to and including the first zero byte or, when end is
 * not NULL, the first line feed; with end NULL line feeds do not stop the
 * read. The count read (the stopping character included) is stored in *end.
 * Returns the characters as a new NUL-terminated string that the caller
 * releases with free(), or NULL at the end of the stream, on a stream error,
 * when memory is exhausted, for a NULL file, or when a chunk would hold more
 * than INT_MAX characters. */
TECHSUPPORT_API char *bb_get_chunk_from_file(FILE *file, int *end);
/* The next line without its line feed, as bb_get_chunk_from_file with a
 * count: an empty line gives "", a last line without a line feed comes
 * whole, and NULL as above. */
TECHSUPPORT_API char *bb_get_chomped_line_from_file(FILE *file);

/* The file-system types that the latest fs_mount call read, in the order it
 * tried them; each payload is a heap copy of one type name. Released at
 * process exit, and when the next fs_mount call replaces it. */
TECHSUPPORT_API extern llist_t *fslist;

/* Mounts dev on path, trying every block-backed type listed in
 * "/etc/filesystems" and then "/proc/filesystems" (lines starting "nodev"
 * and white space, blank lines and lines starting "*" or "#" pass over),
 * with vfsflags and opt as the file-system data. When an attempt fails with
 * EROFS or EACCES, "<dev> is write-protected, mounting read-only" goes to
 * standard error and the type is tried once more read-only; MS_RDONLY then
 * stays for every later type. Returns 0 when some type mounted, else -1 with
 * errno from the last attempt (or from opening the lists when neither could
 * be read; EINVAL for a NULL dev or path). Calls must be serialised. */
TECHSUPPORT_API int fs_mount(const char *dev, const char *path, int vfsflags, const char *opt);

/* ---- Storage lamps -------------------------------------------------------- */

/* Sets the USB storage lamp ("/proc/led/usb") or the SD card lamp
 * ("/proc/led/sd") to value, 0 or 1, by writing that one digit into the
 * control file, which is opened write-only and never created. Any other
 * value is refused. Failures are printed on standard output only while the
 * file "/data/.usb" exists; nothing reaches the caller. Safe from any
 * thread. */
TECHSUPPORT_API void usb_light_ctl(int value);
TECHSUPPORT_API void sd_light_ctl(int value);

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_FSUI_H */
