#include "storage/config_lines.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/unique_file.h"
#include "storage/fsui_log.h"

namespace ts::storage {
namespace {

// Opens a configuration file for the reader op: 0 with file open, -2 when
// path does not exist, the negated errno when it cannot be opened. Only
// existence is tested first: a file that is there but unreadable is an
// error of its own, told by the open.
int open_config(const char *op, const char *path, unique_file &file)
{
    const int saved = errno;
    if (::access(path, F_OK) != 0) {
        errno = saved;
        FSUI_LOG_AS(op, fsui_level::info, "file %s not exist\n", path);
        return -2;
    }
    file = open_for_reading(path);
    if (!file) {
        const int err = errno;
        FSUI_LOG_AS(op, fsui_level::error, "fopen %s fail(%s)\n", path, std::strerror(err));
        return -err;
    }
    return 0;
}

}  // namespace

int fs_read_firstline(const char *path, char *buf, std::size_t bufsz)
{
    if (buf == nullptr || bufsz == 0)
        return -EINVAL;
    std::memset(buf, 0, bufsz);
    unique_file file;
    if (int r = open_config(__func__, path, file); r != 0)
        return r;
    // An empty file sets no errno: the result is then 0 with an empty line.
    errno = 0;
    if (!read_piece(file, buf, bufsz)) {
        const int err = errno;
        FSUI_LOG(fsui_level::error, "fgets %s failed. %s.\n", path, std::strerror(err));
        return -err;
    }
    return 0;
}

int fs_find_matchhead(const char *path, const char *head, std::size_t headlen, char *buf,
                      std::size_t bufsz)
{
    // A buffer of one byte holds no character: fgets would read nothing and
    // never reach the end of the file.
    if (buf == nullptr || bufsz < 2 || head == nullptr)
        return -EINVAL;
    std::memset(buf, 0, bufsz);
    unique_file file;
    if (int r = open_config(__func__, path, file); r != 0)
        return r;
    while (read_piece(file, buf, bufsz)) {
        if (::strncasecmp(buf, head, headlen) == 0)
            return 1;
        std::memset(buf, 0, bufsz);
    }
    // A failed read may leave part of a piece behind.
    std::memset(buf, 0, bufsz);
    FSUI_LOG(fsui_level::info, "file %s not include %s\n", path, head);
    return 0;
}

}  // namespace ts::storage
