// An index of the watch list by watch descriptor, so that mapping an event
// to its path does not walk the list. It knows only the entries that the
// library linked itself, and it answers only when its answer is certainly
// the walk's; otherwise the caller walks. Not synchronised, like the list.
#pragma once

#include <techsupport/fsui.h>

namespace ts::watch {

// The list was emptied: the index starts over. Its memory is taken on the
// first reset; without it the index stays off and every search walks.
void watch_index_reset() noexcept;

// The library linked entry directly after the sentinel.
void watch_index_linked(fs_inotify_t *entry) noexcept;

// The newest entry with wd, when the index is certain of it; null when the
// caller must walk the list (an unknown descriptor included).
fs_inotify_t *watch_index_find(int wd) noexcept;

// A walk over the whole list that shows the index every entry still linked,
// newest first, and leaves it in line with the list when it ends. Entries
// that the library linked and the walk did not meet are forgotten without
// being read, so they may already have been freed.
class watch_index_rebuild {
public:
    watch_index_rebuild() noexcept;
    ~watch_index_rebuild();
    watch_index_rebuild(const watch_index_rebuild &) = delete;
    watch_index_rebuild &operator=(const watch_index_rebuild &) = delete;

    void visit(const fs_inotify_t *entry) noexcept;
};

}  // namespace ts::watch
