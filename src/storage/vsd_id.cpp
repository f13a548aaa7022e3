#include "storage/vsd_id.h"

#include <techsupport/fsui.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ts::storage {

bool read_cwd(char (&cwd)[k_cwd_size]) noexcept
{
    return ::getcwd(cwd, sizeof cwd) != nullptr;
}

namespace {

// atoi's reading of text: leading blanks and a sign, digits up to the first
// other character, 0 without digits. Out-of-range values are held at the
// int limits, where atoi itself would be undefined.
int leading_number(const char *text) noexcept
{
    const int saved = errno;
    const long value = std::strtol(text, nullptr, 10);
    errno = saved;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int fs_get_vsdid(void)
{
    char cwd[ts::storage::k_cwd_size];
    if (!ts::storage::read_cwd(cwd) || std::strcmp(cwd, "/") == 0)
        return 0;
    const char *last = std::strrchr(cwd, '/');
    return ts::storage::leading_number(last != nullptr ? last + 1 : cwd);
}

int fs_in_vsd0(void)
{
    char cwd[ts::storage::k_cwd_size];
    if (!ts::storage::read_cwd(cwd))
        return -1;
    return std::strcmp(cwd, "/") == 0 ? 1 : 0;
}

}  // extern "C"
