// The bundle directory: every file the service writes for a collection is
// created below it, by relative paths that the service built itself from
// names made safe first, never following a symbolic link and never
// replacing a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace tsvc {

struct CopyResult {
    std::string status;  // "copied", "missing", "not a regular file", "unreadable: ..."
    std::uint64_t bytes = 0;
    bool ok() const { return status == "copied"; }
};

class Bundle {
public:
    // Makes a new directory "techsupport-YYYYmmdd-HHMMSS" (with "-N" added
    // when that exists) in out_dir. Throws std::system_error.
    static Bundle create(const std::string &out_dir);

    const std::string &path() const { return path_; }
    const std::string &name() const { return name_; }
    std::string absolute(std::string_view relative) const;

    // Creates relative and its missing parents below the bundle.
    void make_dirs(std::string_view relative) const;
    // A new file (its directory made first), open for writing.
    Fd create_file(std::string_view relative, mode_t mode = 0644) const;
    // Copies the regular file at source into relative. follow_links says
    // whether source itself may be a symbolic link. Throws only when the
    // bundle cannot be written; a source that cannot be read is a result.
    CopyResult copy_in(const std::string &source, std::string_view relative,
                       bool follow_links) const;
    // Regular files below the bundle, relative, in sorted order.
    std::vector<std::string> files() const;

private:
    std::string path_, name_;
};

// Writes all of data to fd; throws std::system_error naming what.
void write_all(int fd, std::string_view data, const std::string &what);

// Text written to a file of the bundle through a buffer, so that thousands
// of small output messages cost few system calls.
class BufferedFile {
public:
    BufferedFile() = default;
    BufferedFile(Fd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
    // Throws std::system_error when the file cannot be written.
    void append(std::string_view data);
    void close();
    bool is_open() const { return fd_.valid(); }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    Fd fd_;
    std::string what_;
    std::string buf_;
};

}  // namespace tsvc
