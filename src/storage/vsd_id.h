// The VSD of the process, told by its own working directory.
#pragma once

#include <cstddef>

namespace ts::storage {

constexpr std::size_t k_cwd_size = 4096;

// The process's working directory into cwd; false when it cannot be read
// (removed, or longer than the buffer).
bool read_cwd(char (&cwd)[k_cwd_size]) noexcept;

}  // namespace ts::storage
