// A bundle handed to `show`: its directory, or its .tar.gz read in place.
// Bundles travel from other machines, so the archive may be hostile: it is
// never unpacked, nothing of it is written anywhere, and of its members
// only the manifest is read into memory, and only when it is a regular
// file of at most kMaxManifestBytes directly below the archive's one top
// directory, the only one of its name, within the bounds of
// show/bounded_manifest.h. Members named with "..", absolute names, links
// and devices are passed over unread; what is decompressed to pass over
// them is bounded too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/unique_fd.h"
#include "show/bounded_manifest.h"

struct archive;

namespace ts::svc {

// The finding is inside nlohmann::json's own special members, which the
// implicit ones of this struct call; nothing of ours throws there.
struct ReceivedBundle {  // NOLINT(bugprone-exception-escape)
    std::string path;    // as given
    bool archive = false;
    // The directory the archive unpacks to (its members' first part); the
    // directory's own name otherwise.
    std::string top;
    nlohmann::json manifest;
    unique_fd dir;         // the bundle's directory, open, when it is not an archive
    unique_fd archive_fd;  // the archive, open, when it is one
};

struct ArchiveReaderDeleter {
    void operator()(struct archive *a) const;
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReaderDeleter>;

// A reader of the archive open at fd, from fd's current offset; path names
// it in the error thrown (std::runtime_error) when it is no archive.
ArchiveReader open_archive_reader(int fd, const std::string &path);

// An archive member's name below the archive's top directory top: empty
// for the top directory itself, nullopt for a name outside it or not plain
// (absolute, with "." or "..", a byte that is not printable).
std::optional<std::string> archive_member_path(const char *name, const std::string &top);

// Reads the manifest of the bundle at path, a directory or a file; throws
// std::runtime_error with a message that names what is wrong.
ReceivedBundle read_bundle(const std::string &path);

}  // namespace ts::svc
