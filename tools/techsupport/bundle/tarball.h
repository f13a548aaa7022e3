// The bundle as one compressed tar file beside its directory.
#pragma once

#include <string>
#include <vector>

namespace ts::svc {

class Bundle;

// Writes every file of the bundle (Bundle::files(), under a top directory
// named after the bundle) to out, a new file, and flushes it to disk. Each
// file is opened by descriptors from the bundle's with no link followed;
// every entry has mode 0600, whatever the file's, and no owner. what names
// out in errors. Throws std::runtime_error (std::system_error for system
// failures, with errno).
void write_archive(const Bundle &bundle, int out, const std::string &what);

// The names, permission bits and contents of the regular files in a
// .tar.gz, in archive order. For tests and checks; throws
// std::runtime_error.
struct ArchiveEntry {
    std::string name;
    unsigned mode = 0;
    std::string content;
};
std::vector<ArchiveEntry> read_archive(const std::string &archive_path);

}  // namespace ts::svc
