#include "kit/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ts::svc {

std::vector<std::string> entry_names(int dir)
{
    std::vector<std::string> names;
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    // The copy shares its position with dir, which an earlier listing may
    // have left at the end: start from the top.
    ::rewinddir(stream);
    while (dirent *e = ::readdir(stream))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ts::svc
