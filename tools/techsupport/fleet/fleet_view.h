// What a fleet's directory holds, as `techsupport fleet DIR` shows it: one
// directory per device (DIR/NAME/, NAME its inventory name) with the
// archive and .sha256 that device sent, and DIR/fleet.json from the
// collection's playbook when it is there. Everything in it came from the
// devices: every archive is read in place and verified (its files against
// its manifest, itself against its .sha256), none is unpacked unless asked,
// no name from a device is used as a path, and only plain names of DIR's
// own entries become links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ts::svc {

// One module on one device: how its events ended.
struct FleetCell {
    std::string status;               // "completed", or the first other status
    std::vector<std::string> events;  // the events that did not complete
};

struct FleetDevice {
    std::string name;     // the inventory's (DIR/NAME), or fleet.json's
    std::string outcome;  // "ok", "partial", "failed", "unreachable"
    std::string reason;   // why not ok, or empty
    std::optional<double> duration_s;
    std::string case_id;
    std::string claimed_host;  // the host its manifest names, or empty
    std::string bundle;        // its archive, relative to DIR, or empty
    std::string page;          // its bundle's page, relative to DIR, or empty
    std::map<std::string, FleetCell> modules;
};

struct FleetView {
    std::string dir;
    std::vector<FleetDevice> devices;  // by name
    std::vector<std::string> warnings;
    std::vector<std::string> module_names() const;  // of every device, sorted
    // How many devices ended each way.
    std::map<std::string, std::size_t> counts() const;
};

struct FleetOptions {
    std::string dir;
    bool json = false;
    bool unpack = false;  // each verified archive into DIR/NAME/, for its page
};

// Reads DIR; throws std::runtime_error when it cannot be read at all.
FleetView read_fleet(const FleetOptions &options);

nlohmann::json fleet_json(const FleetView &view);

}  // namespace ts::svc
