#include "kit/name_pattern.h"

#include <fnmatch.h>

#include <string>

namespace ts::svc {

bool name_matches(std::string_view pattern, std::string_view name)
{
    // A name with a NUL byte is no name fnmatch can see whole.
    if (pattern.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return pattern == name;
    return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

}  // namespace ts::svc
