// Line readers of the storage configuration files.
#pragma once

#include <cstddef>

namespace ts::storage {

// Zero-fills buf, then reads the first line of path (at most bufsz - 1
// characters, line end kept) into it. 0; -2 when path does not exist; the
// negated errno of a failed open or of a read that gives no line (0 when the
// read set none, as for an empty file); -EINVAL without a buffer.
int fs_read_firstline(const char *path, char *buf, std::size_t bufsz);

// Reads path in pieces of at most bufsz - 1 characters and stops at the first
// piece whose first headlen characters equal head, ignoring letter case: 1
// with that piece in buf. 0 with buf all zeros when none does; -2 when path
// does not exist; the negated errno of a failed open; -EINVAL without a
// buffer.
int fs_find_matchhead(const char *path, const char *head, std::size_t headlen, char *buf,
                      std::size_t bufsz);

}  // namespace ts::storage
