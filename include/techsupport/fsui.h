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

#include "api.h"
#include "list_head.h"

TECHSUPPORT_BEGIN_DECLS

/* ---- Storage table, lookups, VSD directories, environment, media homes --- */

/* ---- Watch list, event reader and watch rules ---------------------------- */

/* ---- Type-probing mount --------------------------------------------------- */

/* ---- Storage lamps -------------------------------------------------------- */

TECHSUPPORT_END_DECLS

#endif /* TECHSUPPORT_FSUI_H */
