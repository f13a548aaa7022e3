// The stand-in system log: messages go to syslog(3) under the module and
// level names, and to an observer that a test or host program may install.
#include <kxplatform/kx_syslog.h>

#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Guards the observer pair; held while the observer runs, so that removing
// it waits for a call in progress.
pthread_mutex_t g_observer_mutex = PTHREAD_MUTEX_INITIALIZER;
kx_syslog_observer g_observer = nullptr;
void *g_observer_context = nullptr;

constexpr int k_message_max = 1024;

int syslog_priority(int level)
{
    if (level < LOG_EMERG)
        return LOG_EMERG;
    return level > LOG_DEBUG ? LOG_DEBUG : level;
}

}  // namespace

extern "C" {

void printk_syslog_ext(int level, const char *module, const char *level_name,
                       log_printk_type_e /*type*/, const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    char text[k_message_max];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    const char *mod = module != nullptr ? module : "";
    const char *lvl = level_name != nullptr ? level_name : "";
    syslog(LOG_USER | syslog_priority(level), "[%s][%s] %s", mod, lvl, text);

    pthread_mutex_lock(&g_observer_mutex);
    if (g_observer != nullptr)
        g_observer(g_observer_context, level, mod, lvl, text);
    pthread_mutex_unlock(&g_observer_mutex);
}

void syslog_get_current_time(char *buf, int size, int /*format*/)
{
    if (buf == nullptr || size <= 0)
        return;
    buf[0] = '\0';
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return;
    // strftime writes nothing at all when the text does not fit; cut instead.
    char text[64];
    std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    std::snprintf(buf, static_cast<std::size_t>(size), "%.*s", static_cast<int>(n), text);
}

void kx_syslog_set_observer(kx_syslog_observer observer, void *context)
{
    pthread_mutex_lock(&g_observer_mutex);
    g_observer = observer;
    g_observer_context = context;
    pthread_mutex_unlock(&g_observer_mutex);
}

}  // extern "C"
