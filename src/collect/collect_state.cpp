// The process-wide collection state and the lock of its writers.
#include "collect/collect_internal.h"

extern "C" {

TECHSUPPORT_API tech_info_file_t g_tech_exper_collect = {};
TECHSUPPORT_API pthread_mutex_t g_tech_exper_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

int tech_collect_mutex_init()
{
    return pthread_mutex_init(&g_tech_exper_mutex, nullptr);
}

void tech_collect_mutex_lock()
{
    pthread_mutex_lock(&g_tech_exper_mutex);
}

void tech_collect_mutex_unlock()
{
    pthread_mutex_unlock(&g_tech_exper_mutex);
}
