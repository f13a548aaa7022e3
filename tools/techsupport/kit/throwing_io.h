// The library's descriptor kit (internal/fd_io.h) as the service uses it:
// the same calls, with a failure thrown as std::system_error that names what
// failed, for the service's error regime.
#pragma once

#include <string>
#include <string_view>

namespace ts::svc {

// Writes all of data to fd (ts::write_fully); throws std::system_error
// "write <what>", EIO when a write took no byte.
void write_fully_or_throw(int fd, std::string_view data, const std::string &what);

}  // namespace ts::svc
