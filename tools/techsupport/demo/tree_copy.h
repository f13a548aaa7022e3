// Copies what the demo made in its private root out to the host: by
// descriptors, from a directory that only the demo's processes could write
// into one that the demo made itself, never following a link.
#pragma once

#include <string>

namespace ts::svc {

// Copies the entry name of from_dir into to_dir under the same name: a
// regular file with its permission bits, or a directory with everything
// below it. Links and other kinds of files are left out. Throws
// std::system_error, also when name exists in to_dir already.
void copy_entry(int from_dir, int to_dir, const std::string &name);

}  // namespace ts::svc
