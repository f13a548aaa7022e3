/*
 * Splits a path at its last '/' by text search alone, so a trailing slash counts: "a/b/" has the
 * parent "a/b" and an empty name.
 */
#include "kit/path_parts.h"

namespace ts::svc {

std::string parent_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash));
}

std::string name_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ts::svc
