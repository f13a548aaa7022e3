#include "storage/make_dirs.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ts::storage {

void make_dir_keep_errno(const char *path, mode_t mode) noexcept
{
    const int saved = errno;
    (void)::mkdir(path, mode);
    errno = saved;
}

void make_dirs_keep_errno(const char *path) noexcept
{
    const int saved = errno;
    char partial[PATH_MAX];
    const std::size_t len = ::strnlen(path, sizeof partial);
    if (len < sizeof partial) {
        std::memcpy(partial, path, len + 1);
        // Each "/" after a component ends one level; the whole path is the
        // last one, with or without a trailing "/".
        for (std::size_t at = 1; at <= len; ++at) {
            if (at < len && (partial[at] != '/' || partial[at - 1] == '/'))
                continue;
            const char kept = partial[at];
            partial[at] = '\0';
            const bool made = ::mkdir(partial, 0777) == 0 || errno == EEXIST;
            partial[at] = kept;
            if (!made)
                break;
        }
    }
    errno = saved;
}

}  // namespace ts::storage
