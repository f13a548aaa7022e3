// A file that a module's collection took, or tried to take, besides its
// output: one it registered, or one of its runtime files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ts::svc {

// Who registered a file through the dump-file socket.
struct Registrant {
    uid_t uid = 0;
    pid_t pid = 0;
};

struct CollectedFile {
    std::string
        kind;  // "registered", "runtime", "exper_collect", "exper_collect_log", "dev_intell"
    std::string source;                       // where it was read from
    std::optional<std::string> via;           // how a registered file came: "socket" or "list"
    std::optional<Registrant> registered_by;  // for one registered through the socket
    std::string status;                       // "copied", "missing", "refused", "unreadable", ...
    std::optional<std::string> reason;        // why it was not copied
    std::uint64_t bytes = 0;
    std::uint64_t discarded = 0;      // past the module's limit
    std::optional<std::string> path;  // relative to the bundle, once copied
};

}  // namespace ts::svc
