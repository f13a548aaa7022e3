// The fixed working directory: a process-wide path that callers set and read
// back as their current directory, kept apart from the process's own working
// directory (which tells the VSD and is never changed here).
#include <techsupport/fsui.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/fixed_text.h"

extern "C" {

// The last byte always stays zero.
char glb_path[4096] = {};
pthread_mutex_t glb_path_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

namespace ts::storage {
namespace {

class glb_path_lock {
public:
    glb_path_lock() noexcept { ::pthread_mutex_lock(&glb_path_mutex); }
    ~glb_path_lock() { ::pthread_mutex_unlock(&glb_path_mutex); }
    glb_path_lock(const glb_path_lock &) = delete;
    glb_path_lock &operator=(const glb_path_lock &) = delete;
};

// strncpy's contract: the path, then zeros up to size bytes; the last byte
// is zero even when the path had to be cut.
void copy_out(char *buf, std::size_t size) noexcept
{
    std::strncpy(buf, glb_path, size);
    buf[size - 1] = '\0';
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int chdir_fixed(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::stat(path, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    ts::storage::glb_path_lock lock;
    // A relative path is kept as given, not made absolute.
    ts::copy_cut(glb_path, sizeof glb_path, path, sizeof glb_path - 1);
    return 0;
}

char *getcwd_fixed(char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return nullptr;
    ts::storage::glb_path_lock lock;
    ts::storage::copy_out(buf, size);
    return buf;
}

char *getpath_fixed(char *buf, size_t size)
{
    if (buf == nullptr)
        return nullptr;
    ts::storage::glb_path_lock lock;
    // Measured under the lock, so that a concurrent chdir_fixed is seen
    // wholly before or wholly after.
    if (std::strlen(glb_path) >= size)
        return nullptr;
    ts::storage::copy_out(buf, size);
    return buf;
}

}  // extern "C"
