#include "fault_injection.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

// -1 stands for no armed read.
std::atomic<int> read_fd{-1};
std::atomic<ssize_t> read_result{0};
std::atomic<int> read_error{0};
std::atomic<bool> add_watch_armed{false};
std::atomic<int> add_watch_result{0};

std::atomic<int> allocation_countdown{0};
std::atomic<int> reallocation_countdown{0};
std::atomic<long> balance{0};
std::atomic<bool> allocation_failed{false};

}  // namespace

namespace ts::test::fault {

void arm_read(int fd, ssize_t result, int error)
{
    read_result = result;
    read_error = error;
    // Set last, since it is what arms the fault: a read that matches it then finds the result and
    // error in place.
    read_fd = fd;
}

void arm_inotify_add_watch(int result)
{
    add_watch_result = result;
    add_watch_armed = true;
}

#if defined(__SANITIZE_ADDRESS__)
bool allocation_faults_available()
{
    return false;
}
#else
bool allocation_faults_available()
{
    return true;
}
#endif

void fail_nth_allocation(int nth)
{
    balance = 0;
    allocation_failed = false;
    allocation_countdown = nth;
}

void fail_nth_reallocation(int nth)
{
    balance = 0;
    reallocation_countdown = nth;
}

long allocation_balance()
{
    return balance.load();
}

bool armed_allocation_failed()
{
    return allocation_failed.load();
}

void reset_allocation_faults()
{
    allocation_countdown = 0;
    reallocation_countdown = 0;
}

}  // namespace ts::test::fault

extern "C" {

ssize_t read(int fd, void *buf, size_t count)
{
    // A copy, because a failed compare-exchange overwrites it with the armed descriptor, and the
    // real call still needs fd.
    int armed = fd;
    if (read_fd.compare_exchange_strong(armed, -1)) {
        if (read_result < 0)
            errno = read_error;
        return read_result;
    }
    return ::syscall(SYS_read, fd, buf, count);
}

int inotify_add_watch(int fd, const char *pathname, uint32_t mask)
{
    if (add_watch_armed.exchange(false))
        return add_watch_result;
    return static_cast<int>(::syscall(SYS_inotify_add_watch, fd, pathname, mask));
}

#if !defined(__SANITIZE_ADDRESS__)
// True when this call is the one armed by a countdown; disarms it then.
static bool hits(std::atomic<int> &countdown)
{
    // Armed with 3, the calls take the count to 2, 1 and 0, and only the last returns true. A
    // failed exchange reloads left, so racing threads each take their own step.
    int left = countdown.load();
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return false;
}

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);

void *malloc(size_t size)
{
    if (hits(allocation_countdown)) {
        allocation_failed = true;
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_malloc(size);
    if (block != nullptr)
        ++balance;
    return block;
}

void *calloc(size_t count, size_t size)
{
    if (hits(allocation_countdown)) {
        allocation_failed = true;
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_calloc(count, size);
    if (block != nullptr)
        ++balance;
    return block;
}

void *realloc(void *ptr, size_t size)
{
    if (hits(reallocation_countdown)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    // Freeing null matches no allocation and is not counted. A block taken before the arming is,
    // so the balance can go below zero.
    if (ptr != nullptr)
        --balance;
    __libc_free(ptr);
}
#endif

}  // extern "C"
