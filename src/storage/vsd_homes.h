// Home directories of a VSD, shared by the storage table and the VSD
// environment.
#pragma once

namespace ts::storage {

// The temporary home of a VSD, the same for VSD 0 and the others.
inline constexpr char k_tmp_home_format[] = "/tmp/vsd/%d";

// Formats the home of VSD id with fmt (one %d) into buf of len bytes when
// len is at least min_len and the whole path fits, and creates it one level
// deep (mode 0777, errno kept): 0. -1 with nothing written otherwise.
int give_numbered_home(const char *fmt, int id, char *buf, int len, int min_len) noexcept;

}  // namespace ts::storage
