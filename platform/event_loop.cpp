// The stand-in event loop: one epoll set for read watches and the stop
// signal, a FIFO of events and a due-ordered list of timers, all linked
// through the task records' own next/prev fields. Nothing is allocated per
// insertion, so the loop never fails for lack of memory once created.
#include <kxplatform/kx_thread.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace {

// kx_thread.type: which insert queued the record.
enum record_kind : unsigned char { k_event = 1, k_read = 2, k_timer = 3 };

// A list of records threaded through kx_thread::next / prev.
struct record_list {
    kx_thread *head = nullptr;
    kx_thread *tail = nullptr;

    bool empty() const { return head == nullptr; }

    void push_back(kx_thread *t) { insert_before(nullptr, t); }

    // Links t before `at` (at the tail when at is null).
    void insert_before(kx_thread *at, kx_thread *t)
    {
        t->next = at;
        t->prev = at != nullptr ? at->prev : tail;
        (t->prev != nullptr ? t->prev->next : head) = t;
        (at != nullptr ? at->prev : tail) = t;
    }

    void unlink(kx_thread *t)
    {
        (t->prev != nullptr ? t->prev->next : head) = t->next;
        (t->next != nullptr ? t->next->prev : tail) = t->prev;
        t->next = t->prev = nullptr;
    }
};

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t due_us(const kx_thread *t)
{
    return static_cast<std::int64_t>(t->u.sands.tv_sec) * 1000000 + t->u.sands.tv_usec;
}

}  // namespace

// A read watch that has fired stays in the epoll set, disabled by its
// one-shot flag, so that watching the same descriptor again (what a reader
// does after every message) is one epoll_ctl instead of two. The set of such
// descriptors is a bitmap over the low descriptor numbers; higher ones are
// removed from the set when they fire.
constexpr int k_tracked_fds = 4096;

struct kx_thread_master {
    int epoll_fd = -1;
    int stop_fd = -1;  // eventfd: written by kx_thread_master_stop
    bool stopping = false;
    record_list events;                           // in insertion order
    record_list timers;                           // by due time, equal times in insertion order
    record_list reads;                            // watched descriptors, for kx_thread_master_free
    unsigned char spent[k_tracked_fds / 8] = {};  // fired watches left in the set
};

namespace {

// Common checks and bookkeeping of the three inserts: a record is queued at
// most once at a time.
bool claim(kx_thread_master *m, kx_thread *t, int (*func)(kx_thread *), void *arg, record_kind kind)
{
    if (m == nullptr || t == nullptr || func == nullptr || (t->flag & KX_THREAD_FLAG_QUEUED)) {
        errno = EINVAL;
        return false;
    }
    t->master = m;
    t->func = func;
    t->arg = arg;
    t->type = kind;
    return true;
}

void mark_queued(kx_thread *t)
{
    t->flag |= KX_THREAD_FLAG_QUEUED;
}

// Runs one record's handler: the flag is cleared first so that the handler
// may queue the record again.
void dispatch(kx_thread_master *m, kx_thread *t)
{
    t->flag &= static_cast<unsigned char>(~KX_THREAD_FLAG_QUEUED);
    t->master = m;
    t->func(t);
}

// Milliseconds epoll may sleep: no longer than the caller allows, and not
// past the first timer; 0 when events wait.
int wait_ms(const kx_thread_master *m, int timeout_ms)
{
    if (!m->events.empty())
        return 0;
    if (m->timers.empty())
        return timeout_ms;
    std::int64_t left_us = due_us(m->timers.head) - monotonic_us();
    if (left_us <= 0)
        return 0;
    std::int64_t left_ms = (left_us + 999) / 1000;
    if (timeout_ms >= 0 && left_ms > timeout_ms)
        return timeout_ms;
    return left_ms > INT32_MAX ? INT32_MAX : static_cast<int>(left_ms);
}

constexpr int k_max_ready = 64;

bool is_spent(const kx_thread_master *m, int fd)
{
    return fd < k_tracked_fds && (m->spent[fd / 8] & (1u << (fd % 8))) != 0;
}

void set_spent(kx_thread_master *m, int fd, bool spent)
{
    unsigned char bit = static_cast<unsigned char>(1u << (fd % 8));
    if (spent)
        m->spent[fd / 8] |= bit;
    else
        m->spent[fd / 8] &= static_cast<unsigned char>(~bit);
}

// Arms a one-shot read watch on fd: re-enables a spent watch where there is
// one (the kernel dropped it if fd was closed meanwhile: then adds anew).
bool arm_read(kx_thread_master *m, int fd, kx_thread *t)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = t;
    if (is_spent(m, fd)) {
        set_spent(m, fd, false);
        if (epoll_ctl(m->epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0)
            return true;
        if (errno != ENOENT)
            return false;
    }
    return epoll_ctl(m->epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The watch of a read record that fired: kept, disabled, for a later
// arm_read, or removed where the bitmap does not reach.
void retire_read(kx_thread_master *m, int fd)
{
    if (fd < k_tracked_fds)
        set_spent(m, fd, true);
    else
        epoll_ctl(m->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace

extern "C" {

kx_thread_master *kx_thread_master_create(void)
{
    void *memory = std::calloc(1, sizeof(kx_thread_master));
    if (memory == nullptr)
        return nullptr;
    auto *m = new (memory) kx_thread_master;
    m->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    m->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the stop signal; read watches carry their record
    if (m->epoll_fd < 0 || m->stop_fd < 0 ||
        epoll_ctl(m->epoll_fd, EPOLL_CTL_ADD, m->stop_fd, &ev) != 0) {
        kx_thread_master_free(m);
        return nullptr;
    }
    return m;
}

void kx_thread_master_free(kx_thread_master *m)
{
    if (m == nullptr)
        return;
    for (record_list *list : {&m->events, &m->timers, &m->reads})
        while (!list->empty()) {
            kx_thread *t = list->head;
            list->unlink(t);
            t->flag &= static_cast<unsigned char>(~KX_THREAD_FLAG_QUEUED);
        }
    if (m->epoll_fd >= 0)
        close(m->epoll_fd);
    if (m->stop_fd >= 0)
        close(m->stop_fd);
    m->~kx_thread_master();
    std::free(m);
}

int kx_thread_insert_event(kx_thread_master *m, kx_thread *t, int (*func)(kx_thread *), void *arg,
                           int val, int /*reserved*/)
{
    if (!claim(m, t, func, arg, k_event))
        return -1;
    t->u.val = val;
    m->events.push_back(t);
    mark_queued(t);
    return 0;
}

int kx_thread_insert_read(kx_thread_master *m, kx_thread *t, int (*func)(kx_thread *), void *arg,
                          int fd, int /*reserved*/)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!claim(m, t, func, arg, k_read))
        return -1;
    // One-shot: the watch ends when it fires, as the handler runs once.
    if (!arm_read(m, fd, t))
        return -1;
    t->u.fd = fd;
    m->reads.push_back(t);
    mark_queued(t);
    return 0;
}

int kx_thread_insert_timer(kx_thread_master *m, kx_thread *t, int (*func)(kx_thread *), void *arg,
                           int seconds, int /*reserved*/)
{
    if (seconds < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!claim(m, t, func, arg, k_timer))
        return -1;
    std::int64_t due = monotonic_us() + static_cast<std::int64_t>(seconds) * 1000000;
    t->u.sands.tv_sec = static_cast<time_t>(due / 1000000);
    t->u.sands.tv_usec = static_cast<suseconds_t>(due % 1000000);
    kx_thread *at = m->timers.head;
    while (at != nullptr && due_us(at) <= due)
        at = at->next;
    m->timers.insert_before(at, t);
    mark_queued(t);
    return 0;
}

int kx_thread_run_once(kx_thread_master *m, int timeout_ms)
{
    if (m == nullptr) {
        errno = EINVAL;
        return -1;
    }
    epoll_event ready[k_max_ready];
    int n = epoll_wait(m->epoll_fd, ready, k_max_ready, wait_ms(m, timeout_ms));
    if (n < 0) {
        if (errno != EINTR)
            return -1;
        n = 0;
    }
    int ran = 0;

    // Events queued before this round; those that handlers queue now wait
    // for the next round, so a handler that requeues itself cannot starve
    // the others.
    kx_thread *last_event = m->events.tail;
    while (last_event != nullptr && !m->events.empty()) {
        kx_thread *t = m->events.head;
        m->events.unlink(t);
        dispatch(m, t);
        ++ran;
        if (t == last_event)
            break;
    }

    for (int i = 0; i < n; ++i) {
        auto *t = static_cast<kx_thread *>(ready[i].data.ptr);
        if (t == nullptr) {
            std::uint64_t count = 0;
            (void)!read(m->stop_fd, &count, sizeof count);
            m->stopping = true;
            continue;
        }
        retire_read(m, t->u.fd);
        m->reads.unlink(t);
        dispatch(m, t);
        ++ran;
    }

    std::int64_t now = monotonic_us();
    while (!m->timers.empty() && due_us(m->timers.head) <= now) {
        kx_thread *t = m->timers.head;
        m->timers.unlink(t);
        dispatch(m, t);
        ++ran;
    }
    return ran;
}

int kx_thread_run(kx_thread_master *m)
{
    if (m == nullptr) {
        errno = EINVAL;
        return -1;
    }
    m->stopping = false;
    while (!m->stopping)
        if (kx_thread_run_once(m, -1) < 0)
            return -1;
    return 0;
}

void kx_thread_master_stop(kx_thread_master *m)
{
    if (m == nullptr)
        return;
    std::uint64_t one = 1;
    // eventfd writes are async-signal-safe; the loop picks the signal up.
    (void)!write(m->stop_fd, &one, sizeof one);
}

}  // extern "C"
