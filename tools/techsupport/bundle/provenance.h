// Where and with what a bundle was made: the host, its kernel, and the
// versions of this tool and of the libraries it reads and writes bundles
// with. A support engineer reads these before anything else in a bundle.
#pragma once

#include <nlohmann/json.hpp>

namespace ts::svc {

// {"name": host name, "kernel": kernel release}; a value the system does
// not give is null.
nlohmann::json host_json();
// {"tool": {...}, "libraries": {...}}, each a name -> version text.
nlohmann::json versions_json();

}  // namespace ts::svc
