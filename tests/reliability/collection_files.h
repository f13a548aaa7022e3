// The experience-collection files of one module below a collection root.
#pragma once

#include <string>
#include <vector>

namespace ts::test::reliability {

// The collection files below root (relative to it) whose path holds
// module_part ("/pkg/mod/"), in the order a module writes them: by day,
// then by number.
std::vector<std::string> collection_files(const std::string &root, const std::string &module_part);

}  // namespace ts::test::reliability
