// The 16-character local-time stamp of the library's record files.
#pragma once

#include <ctime>

namespace ts {

constexpr int k_time_stamp_len = 16;

// Writes the stamp of t into out (k_time_stamp_len characters and a NUL):
// the characters of the ctime(3) text from its fifth one, "Mar  9 14:05:07 ".
// The month names are fixed English, whatever the process's locale. Returns
// false, with out empty, when the local time cannot be computed.
bool time_stamp(std::time_t t, char (&out)[k_time_stamp_len + 1]) noexcept;

}  // namespace ts
