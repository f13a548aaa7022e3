// Recursive watches over a directory tree, deepest directories first.
#include <techsupport/fsui.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "internal/fixed_text.h"
#include "internal/unique_handle.h"

namespace ts::watch {
namespace {

struct free_text {
    void operator()(char *text) const noexcept { std::free(text); }
};
using heap_text = std::unique_ptr<char, free_text>;

// head + tail (+ "/" when with_slash) in a fresh heap string; null when no
// memory is left.
heap_text joined(std::string_view head, std::string_view tail, bool with_slash) noexcept
{
    std::size_t len = head.size() + tail.size() + (with_slash ? 1 : 0);
    auto *text = static_cast<char *>(std::malloc(len + 1));
    if (text == nullptr)
        return heap_text{};
    std::memcpy(text, head.data(), head.size());
    std::memcpy(text + head.size(), tail.data(), tail.size());
    if (with_slash)
        text[len - 1] = '/';
    text[len] = '\0';
    return heap_text{text};
}

// A directory path (ending in "/") is excluded when it is an entry of the
// list with exactly one "/" behind it; one trailing "/" of the entry does not
// count.
bool is_excluded(std::string_view dir_path, char **exclude_list) noexcept
{
    if (exclude_list == nullptr)
        return false;
    for (char **item = exclude_list; *item != nullptr; ++item) {
        std::string_view entry(*item);
        if (!entry.empty() && entry.back() == '/')
            entry.remove_suffix(1);
        if (dir_path.size() == entry.size() + 1 && head_of(dir_path, entry.size()) == entry)
            return true;
    }
    return false;
}

bool is_skippable(int error) noexcept
{
    return error == EACCES || error == ELOOP || error == ENOENT;
}

// Walks the entries of dir (whose own path ends in "/") and watches each
// sub-directory's tree: 0, or -1 with inotify_error set.
int watch_sub_directories(DIR *dir, std::string_view dir_path, int events,
                          char **exclude_list) noexcept
{
    while (const dirent *item = ::readdir(dir)) {
        std::string_view name(item->d_name);
        if (name == "." || name == "..")
            continue;
        heap_text entry_path = joined(dir_path, name, false);
        if (!entry_path) {
            inotify_error = ENOMEM;
            return -1;
        }
        struct stat status {};
        if (::lstat(entry_path.get(), &status) != 0) {
            inotify_error = errno;
            if (inotify_error == EACCES)
                continue;
            return -1;
        }
        // Symbolic links, to directories too, are never followed.
        if (!S_ISDIR(status.st_mode))
            continue;
        heap_text sub_path = joined(dir_path, name, true);
        if (!sub_path) {
            inotify_error = ENOMEM;
            return -1;
        }
        if (is_excluded(sub_path.get(), exclude_list))
            continue;
        if (inotify_watch_recursively_with_exclude(sub_path.get(), events, exclude_list) != 0 &&
            !is_skippable(inotify_error))
            return -1;
    }
    return 0;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

int inotify_watch_recursively_with_exclude(const char *path, int events, char **exclude_list)
{
    inotify_error = 0;
    if (path == nullptr) {
        inotify_error = EINVAL;
        return -1;
    }
    ts::unique_dir dir(::opendir(path));
    if (!dir) {
        if (errno == ENOTDIR)
            return inotify_watch_file(path, events);
        inotify_error = errno;
        return -1;
    }
    std::string_view given(path);
    ts::watch::heap_text made;
    if (given.empty() || given.back() != '/') {
        made = ts::watch::joined(given, "", true);
        if (!made) {
            inotify_error = ENOMEM;
            return -1;
        }
    }
    std::string_view own_path = made ? std::string_view(made.get()) : given;
    if (ts::watch::watch_sub_directories(dir.get(), own_path, events, exclude_list) != 0)
        return -1;
    dir.reset();
    return inotify_watch_file(made ? made.get() : path, events);
}

}  // extern "C"
