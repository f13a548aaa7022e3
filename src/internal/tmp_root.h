// The temporary root below which the library keeps its runtime files.
#pragma once

#include <cstdlib>

namespace ts {

// $TMPDIR, or "/tmp" when it is unset; read anew on every call so that a
// process may move its root at any time.
inline const char *tmp_root() noexcept
{
    const char *root = std::getenv("TMPDIR");
    return root != nullptr ? root : "/tmp";
}

}  // namespace ts
