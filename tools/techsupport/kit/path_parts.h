// A path split at its last '/': the one place the service takes a path
// apart. Neither part keeps the slash; a path without one is all name.
#pragma once

#include <string>
#include <string_view>

namespace ts::svc {

// What comes before the last '/': "" for "name" and for "/name" alike, so a
// caller that needs the root or the current directory says so itself.
std::string parent_of(std::string_view path);

// What comes after the last '/': the whole path when it has none.
std::string name_of(std::string_view path);

}  // namespace ts::svc
