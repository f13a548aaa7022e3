// Single watches: placing one and listing it, removing one by its path.
#include <techsupport/fsui.h>

#include <sys/inotify.h>

#include <cerrno>
#include <cstdio>

extern "C" {

int inotify_watch_file(const char *filename, int events)
{
    inotify_error = 0;
    if (filename == nullptr) {
        inotify_error = EINVAL;
        return -1;
    }
    int wd = ::inotify_add_watch(inotify_fd, filename, static_cast<uint32_t>(events));
    if (wd >= 0) {
        // The kernel watch stays even when it cannot be listed: the caller
        // sees the failure in inotify_error and the message.
        if (inotify_add_watch_list(filename, wd) != 0)
            std::fprintf(stderr, "Failed to add watch %s with errno(%d)\n", filename,
                         inotify_error);
        return 0;
    }
    if (wd == -1) {
        inotify_error = errno;
        std::fprintf(stderr, "Watch %s with errno(%d)\n", filename, inotify_error);
        return 0;
    }
    std::fprintf(stderr, "Failed to watch %s: returned wd was %d (expected -1 or >0 )", filename,
                 wd);
    return -1;
}

int inotify_remove_watch_by_name(const char *filename)
{
    inotify_error = 0;
    int wd = inotify_walk_list_with_filename(filename);
    if (wd == -1)
        return 0;
    if (::inotify_rm_watch(inotify_fd, wd) != 0) {
        inotify_error = errno;
        std::fprintf(stderr, "Failed to remove watch on %s: errno(%d)\n", filename, inotify_error);
        return -1;
    }
    inotify_del_watch_by_name(filename);
    return 0;
}

}  // extern "C"
