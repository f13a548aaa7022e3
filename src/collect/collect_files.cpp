// Paths, files and directories of the collection.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "collect/collect_internal.h"
#include "internal/fixed_text.h"

bool tech_collect_join_path(char (&out)[k_collect_text_size],
                            std::initializer_list<std::string_view> parts)
{
    return ts::join_fits(out, sizeof out, parts) && std::strlen(out) < k_collect_path_size;
}

int tech_collect_open(const char *file_name)
{
    if (file_name == nullptr)
        return -1;
    // Everything we open lives below a world-writable temporary root: a
    // planted symbolic link must not redirect a write of ours.
    int fd;
    do {
        fd = ::open(file_name, O_RDWR | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0777);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int tech_collect_create_dir(const char *path)
{
    if (path == nullptr)
        return -1;
    return ::mkdir(path, 0777) == 0 || errno == EEXIST ? 0 : -1;
}
