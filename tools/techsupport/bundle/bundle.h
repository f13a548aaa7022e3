// The bundle directory. Everything the service writes for a collection is
// created below it by descriptors, from the directory it made itself and
// holds open: never through a path that someone could change meanwhile
// (the output directory may be shared), never following a link, never
// replacing a file. Its directories are 0700 and its files 0600, for it
// holds addresses and logs.
//
// It is named "NAME.partial" until its manifest is written, then renamed to
// NAME; its archive and redaction map, beside it, are written under a
// temporary name and renamed once whole. NAME is "techsupport-YYYYmmdd-
// HHMMSS" in UTC, with "-N" added for the first N whose names are all free.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/unique_fd.h"
#include "wire/file_status.h"

namespace ts::svc {

struct CopyResult {
    FileStatus status = FileStatus::kCopied;  // or kUnreadable
    std::string reason;                       // why it is unreadable
    std::uint64_t bytes = 0;                  // copied
    std::uint64_t discarded = 0;              // left out past the limit
    bool ok() const { return status == FileStatus::kCopied; }
};

// Marks every name the bundle has while it is not whole.
inline constexpr std::string_view kPartialSuffix = ".partial";
// The files beside the bundle directory: NAME + suffix.
inline constexpr std::string_view kArchiveSuffix = ".tar.gz";
inline constexpr std::string_view kRedactionMapSuffix = ".redaction.json";

class Bundle {
public:
    // Makes the new partial directory in out (open, at out_path), with a
    // little space set aside for its manifest. Throws std::system_error.
    static Bundle create(unique_fd out, const std::string &out_path);

    const std::string &path() const { return path_; }  // absolute, as named now
    const std::string &name() const { return name_; }  // its final name
    int fd() const { return dir_.get(); }

    // The directory relative below the bundle, made (0700) when create is
    // set, reached by descriptors with no link followed; every part must be
    // ours and closed to others. Throws std::system_error.
    unique_fd open_dir(std::string_view relative, bool create) const;
    // A new file (0600), its directory made first.
    unique_fd create_file(std::string_view relative) const;
    // Copies what source holds now (at most limit bytes) into a new file.
    // Throws only when the bundle cannot be written.
    CopyResult copy_in(int source, std::string_view relative, std::uint64_t limit) const;
    // The regular files below the bundle that are ours, with one name,
    // relative and sorted; directories that are not ours are not entered.
    std::vector<std::string> files() const;

    // Removes the bundle while it holds nothing yet.
    void discard() const;
    // Gives back the space set aside, just before the manifest is written,
    // so that a full file system still takes a manifest that says so.
    void release_reserve() const;
    // Renames the directory to its final name (or the next free one).
    void publish();
    // A new file beside the bundle that will be named name() + suffix, open
    // under a temporary name (returned in temp).
    unique_fd create_beside(const std::string &suffix, std::string &temp) const;
    // Renames temp to name() + suffix, or the next free name; returns the
    // absolute path it got.
    std::string publish_beside(const std::string &temp, const std::string &suffix) const;
    void remove_beside(const std::string &temp) const;
    // Gives every directory and file of the bundle that is ours to uid:gid.
    void give_to(uid_t uid, gid_t gid) const;
    // Flushes the directory holding the bundle, after a rename.
    void sync_out() const;
    // Partial bundles, archives and maps that earlier collections left in
    // the output directory (a crash, a kill), as absolute paths.
    std::vector<std::string> leftovers() const;

private:
    unique_fd out_, dir_;
    std::string out_path_, stem_, name_, path_;
    int number_ = 1;  // of the name in use: stem, stem-2, stem-3...
};

// Partial bundles, archives and maps in the directory out (at out_path),
// named by out_path; except is left out.
std::vector<std::string> partial_leftovers(int out, const std::string &out_path,
                                           std::string_view except = {});

}  // namespace ts::svc
