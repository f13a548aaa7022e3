// The bundle as one compressed tar file beside its directory.
#pragma once

#include <string>
#include <vector>

namespace tsvc {

class Bundle;

// Writes every regular file of the bundle (under a top directory named
// after the bundle) to archive_path, which must not exist yet. Throws
// std::runtime_error (std::system_error for system failures, with errno).
void write_archive(const Bundle &bundle, const std::string &archive_path);

// The names and contents of the regular files in a .tar.gz, in archive
// order. For tests and checks; throws std::runtime_error.
struct ArchiveEntry {
    std::string name;
    std::string content;
};
std::vector<ArchiveEntry> read_archive(const std::string &archive_path);

}  // namespace tsvc
