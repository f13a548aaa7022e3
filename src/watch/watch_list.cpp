// The process-wide watch list: watch descriptors and the paths they were
// placed on, newest first. Entries are heap blocks owned by the list; no
// lock, callers serialise. Searches by descriptor ask the index first and
// walk when it cannot answer.
#include "watch/watch_list.h"

#include <techsupport/fsui.h>

#include <sys/inotify.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/fixed_text.h"
#include "internal/list.h"
#include "watch/watch_index.h"

extern "C" {

// Linked to itself from the start, so that every list operation called before
// inotify_initialize sees an empty list instead of null links.
list_head inotify_head = {&inotify_head, &inotify_head};
int inotify_fd = 0;
int inotify_error = 0;

}  // extern "C"

namespace ts::watch {

int max_add_list = 0;

namespace {

fs_inotify_t *entry_of(list_head *node) noexcept
{
    return TS_LIST_ENTRY(node, fs_inotify_t, list);
}

// The newest entry whose path is exactly path, or null.
fs_inotify_t *find_by_path(const char *path) noexcept
{
    if (path == nullptr)
        return nullptr;
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        fs_inotify_t *entry = entry_of(node);
        if (std::strcmp(entry->path, path) == 0)
            return entry;
    }
    return nullptr;
}

void store_path(fs_inotify_t *entry, const char *path) noexcept
{
    std::memset(entry->path, 0, sizeof entry->path);
    copy_cut(entry->path, sizeof entry->path, path, FS_INOTIFY_PATH_MAX);
}

void release_all_entries() noexcept
{
    list_head *node = inotify_head.next;
    while (node != &inotify_head) {
        list_head *next = node->next;
        std::free(entry_of(node));
        node = next;
    }
    INIT_LIST_HEAD(&inotify_head);
    max_add_list = 0;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

int inotify_initialize(void)
{
    inotify_fd = ::inotify_init1(IN_CLOEXEC);
    if (inotify_fd < 0)
        return -1;
    // The count must follow the list: entries of an earlier initialisation
    // are released, or they would hold places of the 5000 for ever.
    ts::watch::release_all_entries();
    ts::watch::watch_index_reset();
    return 0;
}

int get_inotify_error(void)
{
    return inotify_error;
}

int inotify_add_watch_list(const char *path, int wd)
{
    inotify_error = 0;
    if (path == nullptr) {
        inotify_error = EINVAL;
        return -1;
    }
    if (ts::watch::max_add_list >= FS_INOTIFY_LIST_MAX) {
        inotify_error = E2BIG;
        return -1;
    }
    auto *entry = static_cast<fs_inotify_t *>(std::calloc(1, sizeof(fs_inotify_t)));
    if (entry == nullptr) {
        inotify_error = errno;
        return -1;
    }
    ts::watch::store_path(entry, path);
    entry->wd = wd;
    ++ts::watch::max_add_list;
    ts::list_add(&entry->list, &inotify_head);
    ts::watch::watch_index_linked(entry);
    return 0;
}

void inotify_del_watch_by_name(const char *path)
{
    if (path == nullptr)
        return;
    // The walk covers the whole list anyway, so it also brings the index in
    // line with whatever a caller changed by hand.
    ts::watch::watch_index_rebuild rebuild;
    list_head *node = inotify_head.next;
    while (node != &inotify_head) {
        list_head *next = node->next;
        fs_inotify_t *entry = ts::watch::entry_of(node);
        if (std::strcmp(entry->path, path) == 0) {
            ts::list_del(node);
            std::free(entry);
            --ts::watch::max_add_list;
        } else {
            rebuild.visit(entry);
        }
        node = next;
    }
}

int inotify_walk_list_with_filename(const char *filename)
{
    const fs_inotify_t *entry = ts::watch::find_by_path(filename);
    return entry != nullptr ? entry->wd : -1;
}

char *inotify_walk_list_with_wd(int wd)
{
    if (fs_inotify_t *indexed = ts::watch::watch_index_find(wd))
        return indexed->path;
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        fs_inotify_t *entry = ts::watch::entry_of(node);
        if (entry->wd == wd)
            return entry->path;
    }
    return nullptr;
}

char *find_inotify_filename_from_wd(int wd)
{
    return inotify_walk_list_with_wd(wd);
}

int inotify_replace_filename(const char *old_name, const char *new_name)
{
    fs_inotify_t *entry = ts::watch::find_by_path(old_name);
    if (entry == nullptr || new_name == nullptr)
        return -1;
    ts::watch::store_path(entry, new_name);
    return 0;
}

void print_inotify_list(void)
{
    std::puts("Inotify list : ");
    for (list_head *node = inotify_head.next; node != &inotify_head; node = node->next) {
        const fs_inotify_t *entry = ts::watch::entry_of(node);
        std::printf("file : %s, wd : %d\n", entry->path, entry->wd);
    }
}

}  // extern "C"
