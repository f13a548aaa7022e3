// Fault injection for the watch tests: the test executable defines a few C
// library entry points itself, and since an executable's definitions come
// first in symbol lookup, the library's calls reach them too. Each stands
// aside (calling the real routine) until a test arms it.
#pragma once

#include <sys/types.h>

namespace ts::test::fault {

// The next read(2) on fd returns result, with errno set to error when the
// result is negative.
void arm_read(int fd, ssize_t result, int error = 0);
// The next inotify_add_watch(2) returns result without asking the kernel.
void arm_inotify_add_watch(int result);

// Whether allocations can be made to fail in this build: the address
// sanitizer owns malloc and cannot share it with us.
bool allocation_faults_available();
// The nth malloc or calloc from now (1: the next) fails with ENOMEM.
void fail_nth_allocation(int nth);
// The nth realloc from now fails with ENOMEM.
void fail_nth_reallocation(int nth);
// Allocations that succeeded minus blocks freed since the last arming.
long allocation_balance();
// Whether the allocation armed by fail_nth_allocation has failed yet.
bool armed_allocation_failed();
// Disarms the allocation faults.
void reset_allocation_faults();

}  // namespace ts::test::fault
