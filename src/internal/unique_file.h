// Configuration and kernel files read line by line through stdio.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>

#include "internal/unique_handle.h"

namespace ts {

// path opened for reading, close-on-exec; check with operator bool.
inline unique_file open_for_reading(const char *path) noexcept
{
    return unique_file(std::fopen(path, "re"));
}

// Reads the next piece of a line (at most size - 1 characters and a NUL)
// into buf; false at the end of the stream or on a read error.
inline bool read_piece(unique_file &file, char *buf, std::size_t size) noexcept
{
    int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return std::fgets(buf, n, file.get()) != nullptr;
}

}  // namespace ts
