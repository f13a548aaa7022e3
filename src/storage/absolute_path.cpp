// Resolution of a path typed relative to a current directory inside one
// storage, never climbing above the storage's mount directory.
#include <techsupport/fsui.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ts::storage {
namespace {

// What get_absolute_path answers when a component before the last one is
// missing or not a directory.
constexpr int k_missing_middle = -32;

struct resolve_rules {
    std::size_t limit;   // curdir's buffer size; SIZE_MAX when the caller vouches
    int missing_middle;  // result for a missing or non-directory middle component
    int too_long;        // result when an append would not fit
};

bool is_directory(const char *path) noexcept
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Drops curdir's last component: cut at its last "/", if any. The result
// is not looked up.
void climb(char *curdir, const char *mntp) noexcept
{
    if (std::strcmp(curdir, mntp) == 0)
        return;
    if (char *slash = std::strrchr(curdir, '/'))
        *slash = '\0';
}

// Works through the "/"-separated components of cmddir, splitting it in
// place. Two "/" in a row or a final "/" give an empty component, which
// appends nothing but still has curdir looked up.
int resolve(char *curdir, char *cmddir, const char *mntp, const resolve_rules &rules) noexcept
{
    char *component = cmddir;
    for (;;) {
        char *slash = std::strchr(component, '/');
        if (slash != nullptr)
            *slash = '\0';
        const bool last = slash == nullptr;
        if (std::strcmp(component, "..") == 0) {
            climb(curdir, mntp);
        } else if (std::strcmp(component, ".") != 0) {
            if (*component != '\0') {
                const std::size_t used = std::strlen(curdir);
                const std::size_t adding = std::strlen(component);
                if (rules.limit != SIZE_MAX && used + 1 + adding >= rules.limit)
                    return rules.too_long;
                curdir[used] = '/';
                std::memcpy(curdir + used + 1, component, adding + 1);
            }
            // The last component may name a file or nothing yet.
            if (!is_directory(curdir))
                return last ? 0 : rules.missing_middle;
        }
        if (last)
            return 0;
        component = slash + 1;
    }
}

}  // namespace
}  // namespace ts::storage

extern "C" {

int get_absolute_path(char *curdir, char *cmddir, const char *mntp)
{
    if (curdir == nullptr || cmddir == nullptr || mntp == nullptr)
        return ts::storage::k_missing_middle;
    // An absolute cmddir is taken from the storage's mount directory, not
    // from the file-system root.
    if (*cmddir == '/') {
        ++cmddir;
        std::memmove(curdir, mntp, std::strlen(mntp) + 1);
    }
    return ts::storage::resolve(
        curdir, cmddir, mntp,
        {SIZE_MAX, ts::storage::k_missing_middle, ts::storage::k_missing_middle});
}

int get_absolute_path_with_len(char *curdir, char *cmddir, const char *mntp, int len)
{
    if (curdir == nullptr || cmddir == nullptr || mntp == nullptr)
        return -1;
    const std::size_t limit = len > 0 ? static_cast<std::size_t>(len) : 0;
    return ts::storage::resolve(curdir, cmddir, mntp, {limit, -1, -1});
}

}  // extern "C"
