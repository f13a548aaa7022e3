// The directory below the bundle where a module writes its detail dump
// files (the module library creates none). A module of another uid than
// the service's gets that one directory while its event runs, and may
// search the bundle's directories above it to reach it; everything else of
// the bundle stays closed to it. When its event ends the service takes the
// directory back before it reads anything in it: from then on the module
// can neither add, remove nor swap an entry there, and every file it left
// is replaced by the service's own copy, so that a file it still holds
// open, or a name it linked to something else, cannot change or widen what
// the bundle holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ts::svc {

class Bundle;

struct TakenFile {
    std::string name;
    std::uint64_t bytes = 0;      // kept
    std::uint64_t discarded = 0;  // past the module's limit
};

struct RefusedEntry {
    std::string name;
    std::string reason;
};

struct TakenBack {
    std::vector<TakenFile> files;
    std::vector<RefusedEntry> refused;  // removed, or (a directory with content) left unread
};

// Makes relative (0700) below the bundle and, for a uid other than ours,
// gives it to uid:gid and lets others search the directories above it
// (0711: no listing). Throws std::system_error; false, with nothing handed
// over, when the service cannot give a directory away (it is not root).
bool hand_over(const Bundle &bundle, const std::string &relative, uid_t uid, gid_t gid);

// Takes relative back (ours, 0700) and goes through what the module of uid
// left there: a regular file of its own with one name is copied (at most
// budget bytes in all) over itself; anything else is removed and refused.
// Throws std::system_error when the bundle cannot be written.
TakenBack take_back(const Bundle &bundle, const std::string &relative, uid_t uid,
                    std::uint64_t budget);

// Closes the directories above relative to others again (0700).
void close_above(const Bundle &bundle, const std::string &relative);

}  // namespace ts::svc
