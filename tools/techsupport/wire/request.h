// What `techsupport collect` asks of the service, and how it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/protocol.h"

namespace ts::svc {

struct EventRequest {
    std::int32_t code = kBasic;
    std::string body;  // the match argument; the detail body is the tech directory
};

// The time-out of the modules whose names match pattern.
struct ModuleTimeout {
    std::string pattern;
    int seconds = 0;
};

struct CollectRequest {
    std::vector<EventRequest> events;
    // Names or shell-style patterns of the modules to take (empty for every
    // module), and of those to leave out, which wins.
    std::vector<std::string> modules;
    std::vector<std::string> excluded;
    int timeout_s = 200;
    static constexpr int kMaxTimeout = 86400;
    // Per module, the last entry whose pattern matches its name wins over
    // timeout_s.
    std::vector<ModuleTimeout> module_timeouts;
    // The whole collection's deadline after its start, or 0 for none: then
    // every event not ended ends timed out.
    int global_timeout_s = 0;
    static constexpr int kMaxGlobalTimeout = 604800;
    // A module that timed out on one event is stuck: its other events are
    // skipped rather than waited for, unless this is false.
    bool skip_after_timeout = true;
    std::string out_dir;  // absolute
    bool redact = false;
    // What one module may bring to the bundle for one event (output or
    // detail dump files), and for its collected files; the rest is
    // discarded and the manifest says how much.
    std::uint64_t max_module_bytes = kDefaultMaxModuleBytes;
    static constexpr std::uint64_t kDefaultMaxModuleBytes = 256ull << 20;
    static constexpr std::uint64_t kMaxMaxModuleBytes = 1ull << 50;
    // The requester's command line as it says it ran, for the manifest;
    // empty when it gives none (the demo, an older client).
    std::vector<std::string> command_line;

    // The time-out of each event of the module name.
    int timeout_for(std::string_view name) const;

    // Throws std::invalid_argument for a request that does not make sense:
    // no event, an event twice, a code that is not a collection event, a
    // match argument that is not an address of its kind, a time-out outside
    // 1 to kMaxTimeout seconds, a deadline outside 1 to kMaxGlobalTimeout,
    // an empty name or pattern, an output directory that is not absolute, a
    // limit per module outside 1 to kMaxMaxModuleBytes.
    void validate() const;
    nlohmann::json to_json() const;
    // Throws std::invalid_argument (validate(), or a malformed request).
    static CollectRequest from_json(const nlohmann::json &j);
};

bool valid_mac(std::string_view text);
bool valid_ipv4(std::string_view text);
bool valid_ipv6(std::string_view text);

// Exit statuses of `techsupport collect`, also carried in its result.
enum ExitStatus : int {
    kExitComplete = 0,      // every module completed every event
    kExitError = 1,         // no bundle: bad request, no service, ...
    kExitPartial = 2,       // bundle written; some event did not complete
    kExitBusy = 3,          // another collection is running
    kExitWriteFailure = 4,  // the bundle could not be written whole (disk full, ...)
    kExitNotVerified = 5,   // show --verify: the bundle is not as its manifest says
};

}  // namespace ts::svc
