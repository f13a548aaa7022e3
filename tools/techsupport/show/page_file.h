// A page written where its reader asked for it: beside a bundle someone
// received, or at the top of a fleet's directory.
#pragma once

#include <string>

namespace ts::svc {

// Writes name in dir (open, at dir_path) as a new file (0600: a page holds
// what its bundles hold) renamed over what is there, so that a link
// planted there is replaced and never followed. Only in a directory that
// nobody but root and we can change: elsewhere another user could swap the
// new file before the rename. Throws std::runtime_error.
void write_page_in(int dir, const std::string &dir_path, const std::string &name,
                   const std::string &text);

}  // namespace ts::svc
