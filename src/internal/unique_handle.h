// Owned stdio and directory streams, closed when their owner goes. The close
// keeps errno: the error that made a caller give up is the one it reports.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace ts {

template <typename T, int (*Close)(T *)>
struct close_keeping_errno {
    void operator()(T *handle) const noexcept
    {
        int saved = errno;
        Close(handle);
        errno = saved;
    }
};

inline int close_stream(std::FILE *file) noexcept
{
    return std::fclose(file);
}

inline int close_directory(DIR *dir) noexcept
{
    return ::closedir(dir);
}

using unique_file = std::unique_ptr<std::FILE, close_keeping_errno<std::FILE, close_stream>>;
using unique_dir = std::unique_ptr<DIR, close_keeping_errno<DIR, close_directory>>;

}  // namespace ts
