/* The fault-injection shim (see fault_inject.h). Each interposed function
 * asks fault_hits whether this call is the one to fail; when it is not, the
 * real function runs. The real functions are looked up once, when the shim is
 * loaded; the allocation functions go straight to the C library's own entry
 * points, since looking them up could itself allocate. */
#define _GNU_SOURCE
#define TS_FAULT_SHIM
#include "fault_inject.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/openat2.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

enum call_kind {
    CALL_MALLOC,
    CALL_CALLOC,
    CALL_REALLOC,
    CALL_OPEN,
    CALL_FOPEN,
    CALL_OPENDIR,
    CALL_WRITE,
    CALL_SEND,
    CALL_RECV,
    CALL_CONNECT,
    CALL_SOCKET,
    CALL_FCNTL,
    CALL_MKDIR,
    CALL_KX_EVENT,
    CALL_KX_READ,
    CALL_KX_TIMER,
    CALL_POLL,
    CALL_OPENAT2,
    CALL_COUNT
};

static const char *const call_names[CALL_COUNT] = {
    "malloc",
    "calloc",
    "realloc",
    "open",
    "fopen",
    "opendir",
    "write",
    "send",
    "recv",
    "connect",
    "socket",
    "fcntl",
    "mkdir",
    "kx_thread_insert_event",
    "kx_thread_insert_read",
    "kx_thread_insert_timer",
    "poll",
    "openat2",
};

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"ENOMEM", ENOMEM}, {"ENOSPC", ENOSPC},   {"EAGAIN", EAGAIN},
    {"EINTR", EINTR},   {"ENOBUFS", ENOBUFS}, {"EIO", EIO},
    {"EMFILE", EMFILE}, {"EBADF", EBADF},     {"ENOSYS", ENOSYS},
};

/* The address ranges of the counted object's loaded segments. */
#define MAX_SEGMENTS 8
struct segment {
    uintptr_t start;
    uintptr_t end;
};

/* Set by ts_fault_begin before counting starts, read by any thread after. */
static struct {
    int selected[CALL_COUNT];
    int nth;
    int every; /* each counted call fails, not only the nth */
    int error;
    struct segment segments[MAX_SEGMENTS];
    int segment_count;
} plan;

static int counting; /* atomic: counting between begin and end */
static int calls;    /* atomic: counted calls so far */
static struct ts_fault_report outcome;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_send)(int, const void *, size_t, int);
static ssize_t (*real_recv)(int, void *, size_t, int);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static FILE *(*real_fopen)(const char *, const char *);
static DIR *(*real_opendir)(const char *);
static int (*real_connect)(int, const struct sockaddr *, socklen_t);
static int (*real_socket)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_mkdir)(const char *, mode_t);
/* The calls relative to a directory descriptor count as open and mkdir:
 * the library reaches its runtime files through them. */
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_mkdirat)(int, const char *, mode_t);
/* The event loop's inserts, as the library calls them (kx_thread.h): the
 * records and the loop are opaque here. */
typedef int (*kx_insert_fn)(void *, void *, int (*)(void *), void *, int, int);
static kx_insert_fn real_kx_insert[3];
static int (*real_poll)(struct pollfd *, nfds_t, int);
/* The library makes the system calls that the C library has no function
 * for (openat2) through syscall(2). */
static long (*real_syscall)(long, ...);

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);

__attribute__((constructor)) static void find_real_functions(void)
{
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_send = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    real_recv = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    real_open64 = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
    real_fopen = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    real_opendir = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
    real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    real_fcntl = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    real_mkdir = (int (*)(const char *, mode_t))dlsym(RTLD_NEXT, "mkdir");
    real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    real_openat64 = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat64");
    real_mkdirat = (int (*)(int, const char *, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    for (int i = 0; i < 3; ++i)
        real_kx_insert[i] = (kx_insert_fn)dlsym(RTLD_NEXT, call_names[CALL_KX_EVENT + i]);
    real_poll = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
}

static void note_problem(const char *text)
{
    if (outcome.problem[0] == '\0')
        snprintf(outcome.problem, sizeof outcome.problem, "%s", text);
}

static int record_segments(struct dl_phdr_info *info, size_t size, void *library)
{
    (void)size;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, (const char *)library) == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && plan.segment_count < MAX_SEGMENTS; ++i) {
        const ElfW(Phdr) *header = &info->dlpi_phdr[i];
        if (header->p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + header->p_vaddr;
        plan.segments[plan.segment_count].start = start;
        plan.segments[plan.segment_count].end = start + header->p_memsz;
        ++plan.segment_count;
    }
    return 1;
}

static int from_library(const void *caller)
{
    uintptr_t at = (uintptr_t)caller;
    for (int i = 0; i < plan.segment_count; ++i)
        if (at >= plan.segments[i].start && at < plan.segments[i].end)
            return 1;
    return 0;
}

static int errno_of(const char *text)
{
    if (text == NULL || *text == '\0')
        return 0;
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
        if (strcmp(text, errno_names[i].name) == 0)
            return errno_names[i].value;
    return atoi(text);
}

static void select_calls(const char *list)
{
    char names[256];
    snprintf(names, sizeof names, "%s", list != NULL ? list : "");
    char *rest = names;
    for (char *name; (name = strtok_r(rest, ",", &rest)) != NULL;) {
        int known = 0;
        for (int k = 0; k < CALL_COUNT; ++k)
            if (strcmp(name, call_names[k]) == 0)
                known = plan.selected[k] = 1;
        if (!known)
            note_problem("TS_FAULT_CALLS names an unknown function");
    }
}

void ts_fault_begin(void)
{
    memset(&plan, 0, sizeof plan);
    memset(&outcome, 0, sizeof outcome);
    select_calls(getenv("TS_FAULT_CALLS"));
    const char *nth = getenv("TS_FAULT_NTH");
    plan.every = nth != NULL && strcmp(nth, "every") == 0;
    plan.nth = nth != NULL && !plan.every ? atoi(nth) : 0;
    plan.error = errno_of(getenv("TS_FAULT_ERRNO"));
    if ((plan.nth > 0 || plan.every) && plan.error == 0)
        note_problem("TS_FAULT_ERRNO is missing or unknown");
    dl_iterate_phdr(record_segments, (void *)"libtechsupport.so");
    if (plan.segment_count == 0)
        note_problem("the library whose calls count is not loaded");
    __atomic_store_n(&calls, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&counting, 1, __ATOMIC_SEQ_CST);
}

void ts_fault_end(struct ts_fault_report *report)
{
    __atomic_store_n(&counting, 0, __ATOMIC_SEQ_CST);
    outcome.calls = __atomic_load_n(&calls, __ATOMIC_SEQ_CST);
    if (report != NULL)
        *report = outcome;
}

/* What a failed call was about: a path as given, or the file behind a
 * descriptor (readlink allocates nothing, so it is safe from malloc too). */
static void describe_path(const char *path)
{
    snprintf(outcome.target, sizeof outcome.target, "%s", path != NULL ? path : "(null)");
}

static void describe_fd(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, outcome.target, sizeof outcome.target - 1);
    outcome.target[n > 0 ? n : 0] = '\0';
}

static void describe_size(size_t size)
{
    snprintf(outcome.target, sizeof outcome.target, "%zu bytes", size);
}

/* True when this call, made from caller, is the one to fail: errno is then
 * set and the outcome recorded, except for its target. */
static int fault_hits(enum call_kind kind, const void *caller)
{
    if (!__atomic_load_n(&counting, __ATOMIC_ACQUIRE) || !plan.selected[kind] ||
        !from_library(caller))
        return 0;
    int n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    if (n != plan.nth && !plan.every)
        return 0;
    outcome.injected = 1;
    outcome.error = plan.error;
    snprintf(outcome.call, sizeof outcome.call, "%s", call_names[kind]);
    errno = plan.error;
    return 1;
}

#define CALLER __builtin_return_address(0)

void *malloc(size_t size)
{
    if (fault_hits(CALL_MALLOC, CALLER)) {
        describe_size(size);
        return NULL;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (fault_hits(CALL_CALLOC, CALLER)) {
        describe_size(count * size);
        return NULL;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    if (fault_hits(CALL_REALLOC, CALLER)) {
        describe_size(size);
        return NULL;
    }
    return __libc_realloc(ptr, size);
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int)
                                                                      : 0;
}

/* The directory behind dir and path below it. */
static void describe_at(int dir, const char *path)
{
    if (dir == AT_FDCWD || path == NULL || path[0] == '/') {
        describe_path(path);
        return;
    }
    describe_fd(dir);
    size_t len = strlen(outcome.target);
    snprintf(outcome.target + len, sizeof outcome.target - len, "/%s", path);
}

/* A directory opened for a walk is what opendir opens: it counts as one, so
 * that the plans for open keep failing the opens of files. */
static enum call_kind open_kind(int flags)
{
    return (flags & O_DIRECTORY) != 0 ? CALL_OPENDIR : CALL_OPEN;
}

/* open and open64 alike: the caller's address decides whether it counts. */
static int counted_open(int (*real)(const char *, int, ...), const void *caller, const char *path,
                        int flags, mode_t mode)
{
    if (fault_hits(open_kind(flags), caller)) {
        describe_path(path);
        return -1;
    }
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real_open, CALLER, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real_open64, CALLER, path, flags, mode);
}

static int counted_openat(int (*real)(int, const char *, int, ...), const void *caller, int dir,
                          const char *path, int flags, mode_t mode)
{
    if (fault_hits(open_kind(flags), caller)) {
        describe_at(dir, path);
        return -1;
    }
    return real(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_openat(real_openat, CALLER, dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_openat(real_openat64, CALLER, dir, path, flags, mode);
}

FILE *fopen(const char *path, const char *mode)
{
    if (fault_hits(CALL_FOPEN, CALLER)) {
        describe_path(path);
        return NULL;
    }
    return real_fopen(path, mode);
}

DIR *opendir(const char *path)
{
    if (fault_hits(CALL_OPENDIR, CALLER)) {
        describe_path(path);
        return NULL;
    }
    return real_opendir(path);
}

int mkdir(const char *path, mode_t mode)
{
    if (fault_hits(CALL_MKDIR, CALLER)) {
        describe_path(path);
        return -1;
    }
    return real_mkdir(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    if (fault_hits(CALL_MKDIR, CALLER)) {
        describe_at(dir, path);
        return -1;
    }
    return real_mkdirat(dir, path, mode);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (fault_hits(CALL_WRITE, CALLER)) {
        describe_fd(fd);
        return -1;
    }
    return real_write(fd, buf, count);
}

ssize_t send(int fd, const void *buf, size_t count, int flags)
{
    if (fault_hits(CALL_SEND, CALLER)) {
        describe_fd(fd);
        return -1;
    }
    return real_send(fd, buf, count, flags);
}

ssize_t recv(int fd, void *buf, size_t count, int flags)
{
    if (fault_hits(CALL_RECV, CALLER)) {
        describe_fd(fd);
        return -1;
    }
    return real_recv(fd, buf, count, flags);
}

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    if (fault_hits(CALL_CONNECT, CALLER)) {
        if (address != NULL && address->sa_family == AF_UNIX)
            describe_path(((const struct sockaddr_un *)(const void *)address)->sun_path);
        else
            describe_fd(fd);
        return -1;
    }
    return real_connect(fd, address, length);
}

int socket(int domain, int type, int protocol)
{
    if (fault_hits(CALL_SOCKET, CALLER)) {
        describe_path("(new socket)");
        return -1;
    }
    return real_socket(domain, type, protocol);
}

int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    /* Every command takes an int, a pointer or nothing; the ABI passes any
     * of them in the same register, so one word carries it on. */
    void *argument = va_arg(args, void *);
    va_end(args);
    if (fault_hits(CALL_FCNTL, CALLER)) {
        describe_fd(fd);
        return -1;
    }
    return real_fcntl(fd, cmd, argument);
}

/* A failed insert queues nothing and returns a negative value, as the
 * event loop does when it cannot take a record. A program without an event
 * loop never calls these. */
static int kx_insert(enum call_kind kind, const void *caller, void *master, void *thread,
                     int (*func)(void *), void *arg, int value, int reserved)
{
    if (fault_hits(kind, caller)) {
        describe_path("(event loop)");
        return -1;
    }
    kx_insert_fn real = real_kx_insert[kind - CALL_KX_EVENT];
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(master, thread, func, arg, value, reserved);
}

int kx_thread_insert_event(void *master, void *thread, int (*func)(void *), void *arg, int value,
                           int reserved)
{
    return kx_insert(CALL_KX_EVENT, CALLER, master, thread, func, arg, value, reserved);
}

int kx_thread_insert_read(void *master, void *thread, int (*func)(void *), void *arg, int value,
                          int reserved)
{
    return kx_insert(CALL_KX_READ, CALLER, master, thread, func, arg, value, reserved);
}

int kx_thread_insert_timer(void *master, void *thread, int (*func)(void *), void *arg, int value,
                           int reserved)
{
    return kx_insert(CALL_KX_TIMER, CALLER, master, thread, func, arg, value, reserved);
}

/* The library waits on one descriptor at a time: that one is the target. */
int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    if (fault_hits(CALL_POLL, CALLER)) {
        describe_fd(count > 0 ? fds[0].fd : -1);
        return -1;
    }
    return real_poll(fds, count, timeout);
}

/* openat2 counts as itself and as an open (of a directory: as opendir);
 * every other system call goes through. Each argument is one machine word,
 * so six of them carry any call on. */
long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    if (number == SYS_openat2) {
        /* The raw call's arguments come as longs: two of them are pointers. */
        const struct open_how *how =
            (const struct open_how *)a[2]; /* NOLINT(performance-no-int-to-ptr) */
        int flags = how != NULL ? (int)how->flags : 0;
        if (fault_hits(CALL_OPENAT2, CALLER) || fault_hits(open_kind(flags), CALLER)) {
            describe_at((int)a[0], (const char *)a[1]); /* NOLINT(performance-no-int-to-ptr) */
            return -1;
        }
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
