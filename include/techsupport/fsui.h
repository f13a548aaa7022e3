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
