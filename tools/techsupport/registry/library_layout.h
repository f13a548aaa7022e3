// Where the module library leaves a module's files, as the service must find
// them again: detail dump files below the tech directory, the
// device-intelligence rings, and the experience-collection files and log.
// Each rule takes the module name as registration sent it and gives nothing
// for a name that leads nowhere safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ts::svc {

// True for a non-empty run of decimal digits.
bool all_digits(std::string_view s);

// Detail dump files: "details/" + name + the name's tail after its first
// "/" without its last part, relative to the tech directory; the files are
// that last part, "_", 14 digits and ".log".
struct DumpLocation {
    std::string dir;     // relative to the tech directory
    std::string prefix;  // file names begin with it
};
std::optional<DumpLocation> dump_location(const std::string &name);
bool is_dump_file_name(const std::string &file, const std::string &prefix);

// The device-intelligence file name of a module (in both "sys/" and "net/"):
// the second "/"-separated part of its name, or the whole name when there is
// none.
std::optional<std::string> dev_intell_name(const std::string &name);

// Experience collection: the files are root "/exper_collect/" + a day
// (YYYYMMDD) + "/" + below + "/" + a number + ".txt", the log root
// "/mng/tech_support/tech_collect/" + log_name.
struct CollectPlace {
    std::string below;     // "package/module", or "module" for a name without "/"
    std::string log_name;  // "." + module + ".txt"
};
std::optional<CollectPlace> collect_place(const std::string &name);
bool is_collect_file_name(std::string_view file);

}  // namespace ts::svc
