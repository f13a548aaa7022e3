// A file that a module's collection took, or tried to take, besides its
// output: one it registered, or one of its runtime files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wire/file_kind.h"
#include "wire/file_status.h"

namespace ts::svc {

// Who registered a file through the dump-file socket.
struct Registrant {
    uid_t uid = 0;
    pid_t pid = 0;
};

struct CollectedFile {
    FileKind kind = FileKind::kRegistered;
    std::string source;                       // where it was read from
    std::optional<std::string> via;           // how a registered file came: "socket" or "list"
    std::optional<Registrant> registered_by;  // for one registered through the socket
    FileStatus status = FileStatus::kMissing;
    std::optional<std::string> reason;  // why it was not copied
    std::uint64_t bytes = 0;
    std::uint64_t discarded = 0;      // past the module's limit
    std::optional<std::string> path;  // relative to the bundle, once copied
};

}  // namespace ts::svc
