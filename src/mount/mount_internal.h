// Routines shared between the files of the mount subsystem, and reachable from
// its white-box tests.
#pragma once

#include <techsupport/fsui.h>

#include <cstddef>
#include <cstdio>

namespace ts::mount {

// llist_add_to_end that tells whether the node was added, so that a caller
// that allocated the payload can release it instead of losing it.
bool llist_append(llist_t **list_head, void *data) noexcept;

// bb_get_chunk_from_file with the largest count a chunk may reach: a chunk
// that would grow past max_count characters is given up like one whose
// buffer cannot be grown. The public reader passes INT_MAX, the most that
// the count it reports can hold.
char *read_chunk(std::FILE *file, int *end, std::size_t max_count) noexcept;

}  // namespace ts::mount
