// Mounting a device whose file-system type the caller does not know: every
// block-backed type that the system lists is tried in turn, and a type is
// tried again read-only when the device turns out to be write-protected.
#include "mount/mount_internal.h"

#include <sys/mount.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/unique_file.h"

extern "C" {

// The types of the latest fs_mount call. Unguarded: callers serialise.
llist_t *fslist = nullptr;

}  // extern "C"

namespace ts::mount {
namespace {

// Read in this order; a type named in both is tried twice.
constexpr const char *k_type_lists[] = {"/etc/filesystems", "/proc/filesystems"};

bool is_space(char c) noexcept
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The type that one line of a type list names, or nullptr for a line naming
// a type without a backing device, a blank line or a comment. The rest of
// the line is the name, trailing blanks included.
const char *listed_type(const char *line) noexcept
{
    if (std::strncmp(line, "nodev", 5) == 0 && is_space(line[5]))
        return nullptr;
    while (is_space(*line))
        ++line;
    if (*line == '\0' || *line == '*' || *line == '#')
        return nullptr;
    return line;
}

void release_type(void *type) noexcept
{
    std::free(type);
}

void append_copy(llist_t **types, const char *type) noexcept
{
    std::size_t size = std::strlen(type) + 1;
    auto *copy = static_cast<char *>(xmalloc(size));
    if (copy == nullptr)
        return;
    std::memcpy(copy, type, size);
    if (!llist_append(types, copy))
        std::free(copy);
}

// A list that cannot be opened is passed over without a word.
void append_listed_types(const char *list_path, llist_t **types) noexcept
{
    unique_file list = open_for_reading(list_path);
    if (!list)
        return;
    while (char *line = bb_get_chomped_line_from_file(list.get())) {
        if (const char *type = listed_type(line))
            append_copy(types, type);
        std::free(line);
    }
}

llist_t *get_block_backed_filesystems() noexcept
{
    llist_t *types = nullptr;
    for (const char *list_path : k_type_lists)
        append_listed_types(list_path, &types);
    return types;
}

void delete_block_backed_filesystems() noexcept
{
    llist_free(fslist, release_type);
    fslist = nullptr;
}

// The list of the call before is released here, and the release at exit is
// arranged once for the whole process, so each list is freed exactly once.
void replace_fslist(llist_t *types) noexcept
{
    static bool released_at_exit = false;
    int saved_errno = errno;
    llist_free(fslist, release_type);
    fslist = types;
    if (types != nullptr && !released_at_exit)
        released_at_exit = std::atexit(delete_block_backed_filesystems) == 0;
    errno = saved_errno;
}

// One type, and once more read-only when the device refuses to be written.
// The retry is not retried: a device that refuses even a read-only mount of
// this type would otherwise be tried for ever.
bool mount_with_type(const char *dev, const char *path, const char *type, unsigned long &flags,
                     const char *opt) noexcept
{
    if (::mount(dev, path, type, flags, opt) == 0)
        return true;
    if (errno != EROFS && errno != EACCES)
        return false;
    std::fprintf(stderr, "%s is write-protected, mounting read-only", dev);
    flags |= MS_RDONLY;
    return ::mount(dev, path, type, flags, opt) == 0;
}

}  // namespace
}  // namespace ts::mount

extern "C" {

int fs_mount(const char *dev, const char *path, int vfsflags, const char *opt)
{
    if (dev == nullptr || path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ts::mount::replace_fslist(ts::mount::get_block_backed_filesystems());
    // The flags are the caller's 32 bits, not their sign extension.
    unsigned long flags = static_cast<unsigned int>(vfsflags);
    for (llist_t *node = fslist; node != nullptr; node = node->link)
        if (ts::mount::mount_with_type(dev, path, node->data, flags, opt))
            return 0;
    return -1;
}

}  // extern "C"
