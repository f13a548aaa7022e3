/*
 * One-second sleep in which nanosleep overwrites its own request with the time left.
 */
#include "common/retry.h"

#include <ctime>

namespace ts::common {

void pause_before_retry() noexcept
{
    timespec left{1, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace ts::common
