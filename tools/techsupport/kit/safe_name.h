// Module names and registered file names come from other processes; these
// turn them into paths that stay inside the bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ts::svc {

// One path component for a module name, distinct for distinct names: "/"
// becomes "#" (the separator modules themselves register with), and "#",
// "%", a leading ".", and every byte outside letters, digits and "-_.+@,="
// are written as %XX. An empty name is "%00".
std::string module_dir_name(std::string_view name);

// The "/"-separated parts of name, or nullopt when one of them is empty,
// "." or "..", or when a part holds a byte that is not printable.
std::optional<std::vector<std::string>> plain_parts(std::string_view name);

// A relative path below the bundle for an absolute file name: its parts
// with empty and "." parts dropped; nullopt for a relative name or one with
// a ".." part (it might name a place other than it seems).
std::optional<std::string> bundle_relative(std::string_view absolute);

// Text for a terminal or a log: non-printable bytes as \xNN.
std::string printable(std::string_view text);

}  // namespace ts::svc
