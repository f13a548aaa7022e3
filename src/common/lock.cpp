// A process-wide recursive lock offered to the programs that link the
// library; the library itself never takes it. Statically initialised, so it
// works before any other call and needs no tear-down.
#include <techsupport/tech_client.h>

#include <pthread.h>

#include <cstring>

namespace ts::common {
namespace {

pthread_mutex_t g_tech_ds_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

}  // namespace
}  // namespace ts::common

extern "C" {

int tech_ds_lock(void)
{
    int err = ::pthread_mutex_lock(&ts::common::g_tech_ds_lock);
    if (err != 0) {
        tech_ds_debug("tech-ds-lib: %s pthread_mutex_lock fail, err: %s.\r\n", __func__,
                      std::strerror(err));
        return -1;
    }
    return 0;
}

void tech_ds_unlock(void)
{
    // A thread that does not hold the lock gets EPERM and changes nothing.
    ::pthread_mutex_unlock(&ts::common::g_tech_ds_lock);
}

}  // extern "C"
