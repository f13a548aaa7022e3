// Internals of the watch list shared by the watch subsystem's files and its
// white-box tests.
#pragma once

namespace ts::watch {

// Number of entries linked in the watch list; at most FS_INOTIFY_LIST_MAX.
// Not synchronised, like the list itself.
extern int max_add_list;

}  // namespace ts::watch
