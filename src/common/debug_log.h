// Records of the diagnostic log shared by several routines of this subsystem.
#pragma once

namespace ts::common {

// The record of a routine that refused its arguments or could not get what
// it needs from the system: the routine's name and the source line.
void log_failed_in(const char *func, int line) noexcept;

// The record of a file that tech_ds_open, or an open made as it opens,
// could not open: the path and the error.
void log_open_failed(const char *path, int err) noexcept;

}  // namespace ts::common
