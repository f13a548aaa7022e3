/* techsupport-example-module: a tech-support module in plain C.
 *
 * It declares the events it takes part in, registers with the service under
 * a package/module name, and answers each event: basic and match events
 * with a few lines of output, the detail event with a longer dump that the
 * library writes below the tech directory the service names. Every event is
 * ended with tech_module_msg_deal_completion. Besides, it registers files
 * of its own for the service to collect (before or after registering the
 * module), and keeps device-intelligence records and experience-collection
 * texts.
 *
 *   techsupport-example-module [--name PKG#MOD] [--event EVENT]... [--dir DIR]
 *                              [--dump-file NAME]... [--dump-file-early NAME]...
 *                              [--storage]
 *
 * EVENT is one of basic, detail, match-mac, match-ip, match-ipv6,
 * match-multi-ip, match-multi-ipv6 (or mac, ip, ipv6, multi-ip, multi-ipv6);
 * with none the module takes every event. Its own files are NAMEs in DIR,
 * by default a new directory below $TMPDIR (or /tmp). Registration sets up
 * the device's storage table, which makes the storage directories (/data,
 * /mnt/usb0, ...) where they are missing: the module registers where it
 * would make one only with --storage. It runs until SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <kxplatform/kx_thread.h>
#include <techsupport/tech_client.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_FILES 8

static kx_thread_master *g_master;
static time_t g_started;
static unsigned g_handled;
static char g_dir[256]; /* the directory of the module's own files */
static int g_dir_fd = -1;

/* The names the techsupport command and its manifest use, and the short
 * ones of earlier versions. */
static const struct {
    const char *name;
    const char *alias;
    TECH_EVENT event;
} g_event_names[] = {
    {"basic", NULL, TECH_E_BASIC},
    {"detail", NULL, TECH_E_DETAIL},
    {"match-mac", "mac", TECH_E_MATCH_MAC},
    {"match-ip", "ip", TECH_E_MATCH_IP},
    {"match-ipv6", "ipv6", TECH_E_MATCH_IPV6},
    {"match-multi-ip", "multi-ip", TECH_E_MATCH_MULTI_IP},
    {"match-multi-ipv6", "multi-ipv6", TECH_E_MATCH_MULTI_IPV6},
};

static void on_stop_signal(int sig)
{
    (void)sig;
    kx_thread_master_stop(g_master); /* safe in a signal handler */
}

static void print_basic(void)
{
    tech_format_module_name_printf(g_tech_mdl_name);
    tech_module_msg_output("pid %d, up %ld s, events handled %u\r\n", (int)getpid(),
                           (long)(time(NULL) - g_started), g_handled);
    tech_module_msg_output(
        "eth0  link 00:1a:2b:3c:4d:5e  inet 192.0.2.10/24  inet6 2001:db8::10/64\r\n");
    tech_module_msg_output("eth1  link 00:1a:2b:3c:4d:5f  inet 198.51.100.7/24\r\n");
    tech_module_msg_output("sessions 3, queue depth 0, last error none\r\n");
}

static void print_detail(void)
{
    int i;
    tech_format_module_name_printf(g_tech_mdl_name);
    for (i = 0; i < 200; ++i)
        tech_module_msg_output("detail record %03d: state ok, counter %d, peer 192.0.2.%d\r\n", i,
                               i * 7, i % 250 + 1);
}

static void print_match(const char *kind, const char *what)
{
    tech_format_module_name_printf(g_tech_mdl_name);
    tech_module_msg_output("matching %s %s: 1 session, 2 routes\r\n", kind, what ? what : "(none)");
}

/* Called on the event loop's thread for each event the service sends. */
static int on_event(TECH_EVENT event, void *body)
{
    const char *text = body;
    switch (event) {
    case TECH_E_BASIC:
        print_basic();
        break;
    case TECH_E_DETAIL:
        print_detail(); /* into the dump file below the tech directory in body */
        break;
    case TECH_E_MATCH_MAC:
        print_match("mac", text);
        break;
    case TECH_E_MATCH_IP:
    case TECH_E_MATCH_MULTI_IP:
        print_match("ipv4", text);
        break;
    case TECH_E_MATCH_IPV6:
    case TECH_E_MATCH_MULTI_IPV6:
        print_match("ipv6", text);
        break;
    default:
        break; /* not an event a service sends: nothing to say */
    }
    ++g_handled;
    tech_intell_sys_output("event %d handled, %u so far", (int)event, g_handled);
    tech_collect_dump("event %d handled\n", (int)event);
    tech_module_msg_deal_completion();
    return 0;
}

/* The directory of the module's own files. A module often runs as root
 * next to users who may create files, links and FIFOs in /tmp: a file
 * there under a name they can guess, opened by path, lets them point root
 * at any file of their choice (a planted link made root truncate
 * /etc/shadow). So the files live in a directory that this process made
 * or owns and that nobody else may write, and are opened relative to it,
 * never through a link. */
static int open_own_dir(const char *given)
{
    struct stat st;
    if (given == NULL) {
        const char *tmp = getenv("TMPDIR");
        snprintf(g_dir, sizeof g_dir, "%s/techsupport-example-XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (mkdtemp(g_dir) == NULL) { /* new, 0700, under a name nobody could guess */
            perror(g_dir);
            return -1;
        }
    } else {
        if ((size_t)snprintf(g_dir, sizeof g_dir, "%s", given) >= sizeof g_dir) {
            fprintf(stderr, "%s: too long\n", given);
            return -1;
        }
        if (mkdir(g_dir, 0700) != 0 && errno != EEXIST) {
            perror(g_dir);
            return -1;
        }
    }
    g_dir_fd = open(g_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g_dir_fd < 0 || fstat(g_dir_fd, &st) != 0) {
        perror(g_dir); /* ELOOP: a link stands there */
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr, "%s: not a directory of this module's own (owner %d, mode %03o)\n", g_dir,
                (int)st.st_uid, (unsigned)(st.st_mode & 0777));
        return -1;
    }
    return 0;
}

/* A file of the module's own for the service to collect: created, or
 * emptied, in the module's directory, readable by its owner only, never
 * through a link and never a FIFO or a device. */
static int register_file(const char *name)
{
    char path[sizeof g_dir + 64];
    struct stat st;
    FILE *f;
    int fd = openat(g_dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    snprintf(path, sizeof path, "%s/%s", g_dir, name);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        fprintf(stderr, "%s: not a regular file of this module's own\n", path);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    f = fdopen(fd, "w");
    if (f == NULL) {
        close(fd);
        return -1;
    }
    fprintf(f, "example module state, pid %d, started %ld\n", (int)getpid(), (long)g_started);
    fclose(f);
    if (tech_module_reg_dump_file(path) != 0)
        fprintf(stderr, "%s: not registered for collection\n", path); /* the module goes on */
    return 0;
}

static void print_usage(FILE *out, const char *program)
{
    fprintf(out,
            "usage: %s [--name PKG#MOD] [--event EVENT]... [--dir DIR] [--dump-file NAME]... "
            "[--dump-file-early NAME]... [--storage]\n",
            program);
}

static int usage(const char *program)
{
    print_usage(stderr, program);
    return 2;
}

/* The directories that registration makes for the device's storage table
 * (of VSD 0, whose homes the others' lie below) where they are missing. */
static const char *const g_storage_dirs[] = {
    "/data",     "/data2",    "/install", "/mnt/sata0",   "/mnt/sata1",
    "/mnt/usb0", "/mnt/usb1", "/mnt/sd0", "/mnt/storage", "/mnt/nfs",
};

/* Whether registering would make a storage directory here: one is missing
 * and its parent is writable by this process (as root, on a machine that is
 * no device). Those it would make are printed after the message. */
static int storage_would_be_made(void)
{
    size_t i;
    int found = 0;
    for (i = 0; i < sizeof g_storage_dirs / sizeof g_storage_dirs[0]; ++i) {
        const char *dir = g_storage_dirs[i];
        struct stat st;
        if (lstat(dir, &st) == 0 || access(strncmp(dir, "/mnt/", 5) == 0 ? "/mnt" : "/", W_OK) != 0)
            continue;
        if (!found++)
            fprintf(stderr,
                    "registering makes the device's storage directories that are missing, and "
                    "would make here:");
        fprintf(stderr, " %s", dir);
    }
    if (found)
        fprintf(stderr, "\nrun it with --storage to let it (on a device, or in a private root "
                        "such as techsupport demo's), or as a user who cannot make them\n");
    return found;
}

/* A file name of the module's directory: no path. */
static int plain_name(const char *name)
{
    return name[0] != '\0' && strchr(name, '/') == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

int main(int argc, char **argv)
{
    const char *name = "example#module", *dir = NULL;
    const char *files[MAX_FILES], *early[MAX_FILES];
    int nfiles = 0, nearly = 0, declared = 0, storage = 0, i;
    struct sigaction sa;

    g_started = time(NULL);
    /* Every option but --storage takes a value: those come in pairs. */
    i = 1;
    while (i < argc) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        size_t e;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_usage(stdout, argv[0]);
            return 0;
        }
        if (strcmp(argv[i], "--storage") == 0) {
            storage = 1;
            ++i;
            continue;
        }
        if (value == NULL)
            return usage(argv[0]);
        if (strcmp(argv[i], "--name") == 0) {
            name = value;
        } else if (strcmp(argv[i], "--dir") == 0) {
            dir = value;
        } else if (strcmp(argv[i], "--dump-file") == 0 && nfiles < MAX_FILES && plain_name(value)) {
            files[nfiles++] = value;
        } else if (strcmp(argv[i], "--dump-file-early") == 0 && nearly < MAX_FILES &&
                   plain_name(value)) {
            early[nearly++] = value;
        } else if (strcmp(argv[i], "--event") == 0) {
            for (e = 0; e < sizeof g_event_names / sizeof g_event_names[0]; ++e)
                if (strcmp(value, g_event_names[e].name) == 0 ||
                    (g_event_names[e].alias && strcmp(value, g_event_names[e].alias) == 0))
                    break;
            if (e == sizeof g_event_names / sizeof g_event_names[0])
                return usage(argv[0]);
            if (!declared++)
                tech_reg_msg_init();
            tech_reg_msg_event(g_event_names[e].event);
        } else {
            return usage(argv[0]);
        }
        i += 2;
    }

    if (!storage && storage_would_be_made())
        return 1;
    if ((nfiles > 0 || nearly > 0) && open_own_dir(dir) != 0)
        return 1;
    if (g_dir_fd >= 0)
        printf("files in %s\n", g_dir);
    fflush(stdout);

    /* Files registered before the module has a name wait in the library and
     * reach the service when the module registers. */
    for (i = 0; i < nearly; ++i)
        if (register_file(early[i]) != 0)
            return 1;

    g_master = kx_thread_master_create();
    if (g_master == NULL) {
        fprintf(stderr, "cannot create the event loop\n");
        return 1;
    }
    if (tech_reg_service_callback(name, g_master, on_event) != 0) {
        /* As another user than root, the storage table needs /data. */
        const char *tmpdir = getenv("TMPDIR");
        fprintf(stderr, "registration of %s failed; its diagnostic log %s/%s says why\n", name,
                tmpdir != NULL && *tmpdir != '\0' ? tmpdir : "/tmp",
                "mng/tech_support/.tech_ds_dbg.txt");
        kx_thread_master_free(g_master);
        return 1;
    }
    for (i = 0; i < nfiles; ++i)
        if (register_file(files[i]) != 0) {
            kx_thread_master_free(g_master);
            return 1;
        }
    tech_intell_net_output("started, pid %d", (int)getpid());
    tech_collect_dump("module %s started, pid %d\n", g_tech_mdl_name, (int)getpid());

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* From here on the library works as handlers on this loop: connecting,
     * registering again after every reconnection, and reading events. */
    kx_thread_run(g_master);
    kx_thread_master_free(g_master);
    return 0;
}
