// `techsupport show --verify`: a bundle's files against the sizes and
// SHA-256 sums its manifest took when it was written, and an archive
// against the NAME.sha256 beside it. It reads as `show` does: the
// directory by descriptors with no link followed and no FIFO opened, the
// archive in place with nothing unpacked; of an archive's members only
// regular ones with plain names below its top directory, that the manifest
// lists with the size their header gives, are read, and only to be summed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "show/received_bundle.h"

namespace ts::svc {

struct VerifyProblem {
    // "changed", "missing", "extra"; "manifest" for an entry that lists no
    // file; "checksum" for the archive against its .sha256.
    std::string kind;
    std::string path;  // below the bundle; the archive's name for "checksum"
    std::string why;   // or empty
};

struct Verification {
    std::size_t listed = 0;   // files the manifest lists
    std::size_t matched = 0;  // of them, with the size and sum it gives
    // The archive's .sha256: "matches", "absent", or empty for a directory
    // or one that does not match (a problem then).
    std::string checksum;
    std::vector<VerifyProblem> problems;
    bool ok() const { return problems.empty(); }
};

// manifest.json and index.html at the top are made from the manifest, so
// are none of its files. Throws std::runtime_error when the bundle cannot
// be read on.
Verification verify_bundle(const ReceivedBundle &bundle);

// The archive (open at archive_fd) against its .sha256 alone, before it is
// read any further: a damaged archive is first of all one that fails its
// checksum.
Verification verify_checksum(const std::string &archive_path, int archive_fd);

// One line per problem, then one that sums up; every name made printable.
std::string verification_text(const ReceivedBundle &bundle, const Verification &v);

}  // namespace ts::svc
