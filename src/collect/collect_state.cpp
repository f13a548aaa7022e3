// The process-wide collection state and the lock of its writers.
#include "collect/collect_internal.h"

extern "C" {

tech_info_file_t g_tech_exper_collect = {};
pthread_mutex_t g_tech_exper_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

namespace ts::collect {

int mutex_init(pthread_mutex_t &mutex) noexcept
{
    return ::pthread_mutex_init(&mutex, nullptr);
}

void mutex_lock(pthread_mutex_t &mutex) noexcept
{
    ::pthread_mutex_lock(&mutex);
}

void mutex_unlock(pthread_mutex_t &mutex) noexcept
{
    ::pthread_mutex_unlock(&mutex);
}

}  // namespace ts::collect
