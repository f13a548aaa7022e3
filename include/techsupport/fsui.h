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

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "api.h"
#include "list_head.h"

TECHSUPPORT_BEGIN_DECLS

/* ---- Storage table, lookups, VSD directories, environment, media homes --- */

/* Storage kinds. A local kind's value is its row in the storage table and
 * its bit in the CLI-support mask fs_support. The other families share the
 * numbering space; the four device families repeat the first ten local
 * kinds (no NFS) in the same order. */
enum {
    FS_LOCAL_FLASH2 = 0, /* "flash2:", the second-flash home of the VSD */
    FS_LOCAL_FLASH,      /* "flash:", the flash home of the VSD */
    FS_LOCAL_SATA0,      /* "sata0:", /mnt/sata0 */
    FS_LOCAL_SATA1,      /* "sata1:", /mnt/sata1 */
    FS_LOCAL_USB0,       /* "usb0:", /mnt/usb0 */
    FS_LOCAL_USB1,       /* "usb1:", /mnt/usb1 */
    FS_LOCAL_SD0,        /* "sd0:", /mnt/sd0 */
    FS_LOCAL_TMP,        /* "tmp:", the temporary home of the VSD */
    FS_LOCAL_INSTALL,    /* "install:", /install */
    FS_LOCAL_STORAGE,    /* "storage:", /mnt/storage */
    FS_LOCAL_NFS,        /* "nfs:", /mnt/nfs */
    FS_NUM               /* number of local kinds and of table rows */
};

/* Virtual (remote transfer) kinds: a prefix, no directory. */
enum {
    FS_VIR_TFTP = FS_NUM, /* "tftp:" */
    FS_VIR_OOBTFTP,       /* "oobtftp:" */
    FS_VIR_FTP,           /* "ftp:" */
    FS_VIR_OOBFTP,        /* "oobftp:" */
    FS_VIR_XMODEM,        /* "xmodem:" */
    FS_VIR_NUM
};

/* Configuration identifiers. */
enum {
    CFG_RUNNING = FS_VIR_NUM, /* the running configuration */
    CFG_STARTUP,              /* the start-up configuration */
    CFG_NUM
};

enum {
    FS_SW1M1_FLASH2 = CFG_NUM,
    FS_SW1M1_FLASH,
    FS_SW1M1_SATA0,
    FS_SW1M1_SATA1,
    FS_SW1M1_USB0,
    FS_SW1M1_USB1,
    FS_SW1M1_SD0,
    FS_SW1M1_TMP,
    FS_SW1M1_INSTALL,
    FS_SW1M1_STORAGE,
    FS_SW1M1_NUM
};

enum {
    FS_REMOTE_FLASH2 = FS_SW1M1_NUM,
    FS_REMOTE_FLASH,
    FS_REMOTE_SATA0,
    FS_REMOTE_SATA1,
    FS_REMOTE_USB0,
    FS_REMOTE_USB1,
    FS_REMOTE_SD0,
    FS_REMOTE_TMP,
    FS_REMOTE_INSTALL,
    FS_REMOTE_STORAGE,
    FS_REMOTE_NUM
};

enum {
    FS_SW2M1_FLASH2 = FS_REMOTE_NUM,
    FS_SW2M1_FLASH,
    FS_SW2M1_SATA0,
    FS_SW2M1_SATA1,
    FS_SW2M1_USB0,
    FS_SW2M1_USB1,
    FS_SW2M1_SD0,
    FS_SW2M1_TMP,
    FS_SW2M1_INSTALL,
    FS_SW2M1_STORAGE,
    FS_SW2M1_NUM
};

enum {
    FS_SW2M2_FLASH2 = FS_SW2M1_NUM,
    FS_SW2M2_FLASH,
    FS_SW2M2_SATA0,
    FS_SW2M2_SATA1,
    FS_SW2M2_USB0,
    FS_SW2M2_USB1,
    FS_SW2M2_SD0,
    FS_SW2M2_TMP,
    FS_SW2M2_INSTALL,
    FS_SW2M2_STORAGE,
    FS_SW2M2_NUM
};

/* One row of the storage table. Every text is NUL-terminated within its
 * field. */
typedef struct fs_info {
    char prefix[16]; /* the kind's name followed by ":" */
    char mntp[32];   /* mount directory, cut to 31 characters */
    char type[16];   /* "disk" */
    char flag[8];    /* "rw" */
    int8_t support;  /* 1 when the CLI supports the kind, else 0 */
} fs_info_t;

/* One row of the virtual storage table. */
typedef struct virfs_info {
    char prefix[16]; /* the kind's name followed by ":" */
    char type[16];   /* "network" or "xmodem" */
    char flag[8];    /* "rw" */
} virfs_info_t;

/* Row callbacks of the walks: a negative result stops the walk. */
typedef int (*fs_func_t)(fs_info_t *info);
typedef int (*virfs_func_t)(virfs_info_t *info);

/* Storage-table and fixed working directory state.
 *
 * The storage table and the mask are written only by init_fs_info and read
 * without a lock: readers on other threads must not run while it does.
 * glb_path is the fixed working directory, a process-wide path kept apart
 * from the process's own working directory; glb_path_mutex guards every
 * access to it. */
TECHSUPPORT_API extern volatile uint32_t fs_support; /* bit k: kind k is supported */
TECHSUPPORT_API extern uint32_t libfsui_debug_level; /* 0 quiet, 1 errors, 2+ information */
TECHSUPPORT_API extern char glb_path[4096];          /* the fixed working directory */
TECHSUPPORT_API extern pthread_mutex_t glb_path_mutex;

/* Diagnostics of the storage table go to standard output as
 * "[LIBFSUI(level) <operation>:<line>] text": errors when the level is not
 * 0, information when it is 2 or more. Stores level unchecked. */
TECHSUPPORT_API void libfsui_set_dbglevel(unsigned int level);

/* Fills the CLI-support mask from "/proc/setmac/ProductID" and the
 * configuration files below "/etc/fsui_config", fills the eleven rows of the
 * storage table (creating their directories, mode 0755 less the umask; one
 * whose path is refused, as the homes below, is not made and is reported in
 * the system log, its row filled all the same), and sets the fixed working
 * directory to the flash home. 0 on success; a negative errno value when the
 * support list cannot be read (nothing changed); -1, or chdir_fixed's result,
 * when a later step fails, a refused flash, second-flash or temporary home
 * among them (the mask and the rows filled so far stay). */
TECHSUPPORT_API int init_fs_info(void);

/* Bit idx of fs_support (0 or 1); 0 for idx FS_NUM or more. */
TECHSUPPORT_API int get_fs_support(unsigned int idx);
/* get_fs_support of idx, where a kind of the four device families counts as
 * the local kind it repeats; other values are taken as they are. */
TECHSUPPORT_API int cli_fs_support(unsigned int idx);
/* 1 when either SATA kind, either USB kind, or the SD kind is supported. */
TECHSUPPORT_API int cli_fs_support_local_sata(void);
TECHSUPPORT_API int cli_fs_support_local_usb(void);
TECHSUPPORT_API int cli_fs_support_local_sd(void);
/* Writes "example" into pname when *idx is 0; otherwise does nothing.
 * NULL arguments do nothing. */
TECHSUPPORT_API void get_filelist(char *pname, unsigned long *idx);

/* Sets the fixed working directory to path (stored as given, at most 4095
 * characters) when it names a directory, following symbolic links. 0, or -1
 * with errno (ENOTDIR for a file, EINVAL for NULL). */
TECHSUPPORT_API int chdir_fixed(const char *path);
/* The fixed working directory in buf, cut to size - 1 characters and
 * zero-filled to size bytes; NULL when buf is NULL or size is 0. */
TECHSUPPORT_API char *getcwd_fixed(char *buf, size_t size);
/* The same, but NULL when the path does not fit size bytes: never cut. */
TECHSUPPORT_API char *getpath_fixed(char *buf, size_t size);

/* VSD of the process, told by its own working directory: 0 for "/" or when
 * it cannot be read, else the number that its last component begins with
 * (atoi rules; 0 when there is none). */
TECHSUPPORT_API int fs_get_vsdid(void);
/* 1 when the working directory is exactly "/", 0 when it is another one, -1
 * when it cannot be read. */
TECHSUPPORT_API int fs_in_vsd0(void);

/* Home directories. len is the buffer's size in bytes, NUL included. Each
 * writes its path and creates that directory (one level, mode 0755 less the
 * umask, failure ignored) without changing errno, and returns 0; -1 for a
 * NULL buffer, a negative VSD id or a len below the operation's minimum, with
 * nothing written. Every level of the path is checked from "/" on: a home
 * whose path another user could steer (a symbolic link on the way, a level
 * owned by a user other than root or the caller's effective uid, or one that
 * group or others may write without the sticky bit) is refused with -1, with
 * nothing written or made, and said once in the system log with the level's
 * path, owner and mode. */
/* "/data"; len at least 6. */
TECHSUPPORT_API int fs_get_data_home(char *data_home, int len);
/* "/" for id 0 (len at least 2), else "/data/var/run/vsd/<id>" (len at
 * least 21 and room for the whole path). */
TECHSUPPORT_API int fs_get_vsd_home_by_id(int id, char *vsd_home, int len);
/* "/data2" for id 0 (len at least 7), else "/data2/var/run/vsd/<id>" (len
 * at least 22 and room for the whole path). */
TECHSUPPORT_API int fs_get_vsd_data2_by_id(int id, char *vsd_home, int len);
/* "/data" in VSD 0, else the VSD home of the process's VSD. */
TECHSUPPORT_API int fs_get_flash_home(char *flash_home, int len);
/* "/tmp/vsd/<id>" for the process's VSD, 0 included (len at least 12). */
TECHSUPPORT_API int fs_get_tmp_home(char *tmp_home, int len);
/* fs_get_vsd_home_by_id for the process's VSD. */
TECHSUPPORT_API int fs_get_vsd_home(char *vsd_home, int len);
/* "/rootfs" for every VSD; len at least 8. */
TECHSUPPORT_API int fs_get_rootfs_home(char *rootfs_home, int len);
/* Homes below "/data/.rootfs/": "etc/", "var/", "kx_cfg/" in VSD 0, else
 * "etc/vsd/<id>" and so on. len must be at least the base's length plus 3
 * and hold the whole path. A missing home is created with its parents (0755
 * less the umask, outcome not looked at); 0 in either case. Refused as the
 * homes above. */
TECHSUPPORT_API int fs_get_etc_home_from_data(char *etc_home, int len);
TECHSUPPORT_API int fs_get_var_home_from_data(char *var_home, int len);
TECHSUPPORT_API int fs_get_kxcfg_home_from_data(char *kxcfg_home, int len);

/* Sets HOME, TMPDIR, FLASHDIR, FLASHDIR2, ROOTFSDIR and VSDID for VSD vsdid,
 * in this order, creating the last level of each directory. 0, or -1 for a
 * negative vsdid (nothing set), for a home refused as above, when
 * "/tmp/vsd/<vsdid>" is not a directory there after its creation (the
 * library follows TMPDIR to its runtime files), or when a variable cannot be
 * set (the ones set before keep their new values; errno from the failed
 * setting). Not safe while other threads use the environment. */
TECHSUPPORT_API int fs_set_vsd_envs(int vsdid);

/* 1 when path begins with "/dev/<name>" of a partition that
 * "/proc/partitions" lists, 0 when not, the negated errno when the list
 * cannot be opened (-EINVAL for NULL). */
TECHSUPPORT_API int fs_check_partitions(const char *path);
/* 0 when a mount directory of "/proc/mounts" other than "/" begins with path
 * and its device is virtual (no "/dev/" in it) or a listed partition; -1
 * otherwise, when the mount table cannot be opened or path is NULL. */
TECHSUPPORT_API int fs_check_mount(const char *path);

/* Media homes: the first mount directory of "/proc/mounts" that holds the
 * medium's prefix ("/mnt/mmc0", "/mnt/sd0", "/mnt/usb0", "/mnt/usb1",
 * "/mnt/sata0", "/mnt/sata1") and whose device is a listed partition (any
 * device when the partition list cannot be read). The text from the prefix
 * to the next blank goes into the buffer: 0. -1 when there is none, when the
 * mount table cannot be opened, or when the first matching line has no blank
 * after the directory or a directory of len characters or more. */
TECHSUPPORT_API int fs_get_mmc_home(char *mmc_home, int len);
TECHSUPPORT_API int fs_get_sd_home(char *sd_home, int len);
TECHSUPPORT_API int fs_get_usb_home(char *usb_home, int len);
TECHSUPPORT_API int fs_get_usb1_home(char *usb_home, int len);
TECHSUPPORT_API int fs_get_sata_home(char *sata_home, int len);
TECHSUPPORT_API int fs_get_sata1_home(char *sata_home, int len);

/* Lookups. Every text returned points into a table (valid for the life of
 * the process, showing what the row holds when it is read); NULL when
 * nothing is found or an argument is NULL. Path lookups take the first row,
 * in index order, whose field equals the start of the argument over the
 * field's whole length: no notion of components, and an empty (unfilled)
 * field begins every argument. */
/* Fills the five virtual rows (again on every call). */
TECHSUPPORT_API void init_virfs_info(void);
/* Calls fs_func on rows 0 to FS_NUM - 1 (or on the five virtual rows) in
 * order, filled or not; returns its first negative result, else 0; -1 for a
 * NULL function. */
TECHSUPPORT_API int loop_for_fs(fs_func_t fs_func);
TECHSUPPORT_API int loop_for_virfs(virfs_func_t fs_func);
/* Prefix or mount directory of row index (0 to FS_NUM - 1). */
TECHSUPPORT_API char *get_fs_prefix_index(int index);
TECHSUPPORT_API char *get_fs_mntp_index(int index);
/* Prefix of virtual kind index (FS_VIR_TFTP to FS_VIR_XMODEM). */
TECHSUPPORT_API char *get_virfs_prefix_index(int index);
/* Mount directory of the first row whose mount directory begins fullpath. */
TECHSUPPORT_API char *get_fs_mntp_fullpath(const char *fullpath);
/* Mount directory of the first row whose prefix begins prefix. */
TECHSUPPORT_API char *get_fs_mntp_prefix(const char *prefix);
/* Prefix of the first row whose mount directory begins fullpath. */
TECHSUPPORT_API char *get_fs_prefix_fullpath(const char *fullpath);
/* Index of that row, or -1. */
TECHSUPPORT_API int get_fs_index_fullpath(const char *fullpath);

/* Resolves cmddir against curdir inside the storage mounted at mntp and
 * leaves the result in curdir. cmddir is split in place (its "/" are
 * overwritten). "." is skipped, ".." drops the last component unless curdir
 * is mntp, any other component is appended and must name an existing
 * directory unless it is the last one. A cmddir that begins with "/" starts
 * from mntp. curdir must hold at least max(strlen(curdir), strlen(mntp)) +
 * strlen(cmddir) + 2 bytes. 0, or -32 when a component before the last is
 * missing or not a directory (curdir then ends with it); -32 for NULL. */
TECHSUPPORT_API int get_absolute_path(char *curdir, char *cmddir, const char *mntp);
/* The same within a curdir buffer of len bytes, never written past, with
 * a leading "/" of cmddir taken as an empty component (resolved from
 * curdir). -1 when an append would not fit (curdir keeps the path built so
 * far), for a missing middle component, or for NULL. */
TECHSUPPORT_API int get_absolute_path_with_len(char *curdir, char *cmddir, const char *mntp,
                                               int len);

/* ---- Watch list, event reader and watch rules ---------------------------- */

/* A process-wide inotify instance and a list that maps each watch descriptor
 * back to the path it was placed on. Nothing here takes a lock: the list,
 * inotify_fd and inotify_error are shared by the whole process, so calls come
 * from one thread or are serialised by the caller. Most failures set
 * inotify_error (an errno value, E2BIG for a full list) and print a short
 * line on standard error; a null path or table argument is refused (-1,
 * NULL or no effect) without a crash, with EINVAL where inotify_error is
 * set. Before inotify_initialize the list is empty.
 *
 * Searches by descriptor (inotify_walk_list_with_wd,
 * find_inotify_filename_from_wd) first ask an index of the entries that the
 * library linked itself, kept by its own add, remove and initialise calls;
 * they walk the list whenever the index cannot answer for certain (a
 * descriptor it does not hold, no memory for it, a change made by hand). A
 * search may update the index, so searches too must be serialised. The
 * answer is always the walk's, provided that a caller who changes the list
 * by hand keeps to these rules:
 * - Entries of its own may be linked directly after inotify_head (as the
 *   newest) or directly before it (as the oldest) at any time, and unlinked
 *   again from wherever they are; an unlinked entry is the caller's to
 *   free. Searches see these changes at once. While an entry of the
 *   caller's is the newest, searches by descriptor walk.
 * - Any other change by hand (an entry linked elsewhere, an entry that the
 *   library linked unlinked or moved, the wd of a listed entry changed) must
 *   be followed, before the next search, by a call of
 *   inotify_del_watch_by_name, which reads the whole list again; with a
 *   path that no entry carries, such as "", it removes nothing.
 * - Entries that the library linked are freed by the library. One that the
 *   caller unlinked by hand may be freed only after that call.
 * inotify_del_watch_by_name, inotify_remove_watch_by_name and
 * inotify_initialize free every entry they remove, the caller's included. */

/* Longest path stored in a watch-list entry; longer paths are cut to it. */
#define FS_INOTIFY_PATH_MAX 127
/* Most entries the watch list holds. */
#define FS_INOTIFY_LIST_MAX 5000

/* One watch-list entry: a heap block owned by the list. */
typedef struct fs_inotify {
    int wd;                             /* watch descriptor from the kernel */
    char path[FS_INOTIFY_PATH_MAX + 1]; /* the path, cut, zero-filled */
    struct list_head list;              /* links of the watch list */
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
 * and inotify_error are left alone. Its walk over the whole list also brings
 * the index in line with changes made by hand. */
TECHSUPPORT_API void inotify_del_watch_by_name(const char *path);
/* wd of the newest entry with exactly this path, or -1. */
TECHSUPPORT_API int inotify_walk_list_with_filename(const char *filename);
/* Path of the newest entry with this descriptor (a pointer into the entry,
 * valid until it is removed), or NULL. Answered from the index without a
 * walk when it can (see above). */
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
 * when missing, mode 0644 less the umask, with a header line when its first
 * line has none). 0, or -1 when filename is NULL, missing, holds a line feed
 * or is too long for a 511-character rule line, the codes are out of range,
 * the file cannot be opened, read or written, or a rule's path already
 * begins with filename. The rules file is used only when it is a regular
 * file with one name, owned by root or the caller's effective uid and
 * writable by nobody else, in a "/tmp" that passes the homes' check; a link,
 * FIFO or other file there is neither followed, waited on, read nor
 * extended: it counts as a file that cannot be opened, and is said once in
 * the system log. */
TECHSUPPORT_API int fsui_inotify_register(const char *filename, int state, int action);
/* Replaces "/etc/main_ver" with the placeholder version (mode 0644 less the
 * umask, never more than 0644) and removes "/etc/rootfs_ver": 0 (also when
 * the final rename fails), or -1 when the placeholder cannot be written,
 * leaving "/etc/main_ver" as it was. "/etc" must pass the homes' check; the
 * temporary file "/etc/main_ver.bak" is made afresh (a regular file left
 * there is removed first, never reused) and never opened through a link. */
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
    char *data;           /* the payload; never looked into */
    struct llist_s *link; /* the next node; NULL in the last one */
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
