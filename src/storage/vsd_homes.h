// Home directories of a VSD, shared by the storage table and the VSD
// environment.
#pragma once

namespace ts::storage {

// The temporary home of a VSD, the same for VSD 0 and the others.
inline constexpr char k_tmp_home_format[] = "/tmp/vsd/%d";

// What a home must be for the caller to take it.
enum class home_need {
    path,     // its path: a home that could not be made is given all the same
    made_dir  // a directory there and checked: the library's own root follows it
};

// Formats the home of VSD id with fmt (one %d) into buf of len bytes when
// len is at least min_len and the whole path fits, and creates it one level
// deep (make_dir, errno kept): 0. -1 with nothing written otherwise, and
// when a level of the path is refused or the home is not what need asks.
int give_numbered_home(const char *fmt, int id, char *buf, int len, int min_len,
                       home_need need = home_need::path) noexcept;

}  // namespace ts::storage
