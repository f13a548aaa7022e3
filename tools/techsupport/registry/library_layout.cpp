/*
 * Maps a module's registered name to the places where its files lie, and recognises file names
 * that belong there. The name comes from outside, so the functions that build a path from it check
 * its parts with plain_parts() and give nullopt when they do not pass. The is_..._name() tests go
 * the other way and judge a name already found. Nothing here touches the file system.
 */
#include "registry/library_layout.h"

#include <algorithm>

#include "kit/path_parts.h"
#include "kit/safe_name.h"

namespace ts::svc {

// An empty string is no number. The comparison is with '0' to '9' directly, so the locale plays no
// part.
bool all_digits(std::string_view s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<DumpLocation> dump_location(const std::string &name)
{
    std::size_t slash = name.find('/');
    if (slash == std::string::npos || !plain_parts(name))
        return std::nullopt;
    // For "pkg/sub/mod" this is "/sub/mod": the package is cut off, while the directory below uses
    // the full name as well.
    std::string tail = name.substr(slash);  // begins with "/"
    return DumpLocation{"details/" + name + parent_of(tail), name_of(tail) + "_"};
}

bool is_dump_file_name(const std::string &file, const std::string &prefix)
{
    constexpr std::size_t kStamp = 14;
    // The exact length comes first, which keeps the positions below in range. With the prefix
    // "mod_" a name has 4 + 14 + 4 = 22 characters.
    if (file.size() != prefix.size() + kStamp + 4 || file.compare(0, prefix.size(), prefix) != 0)
        return false;
    return all_digits(std::string_view(file).substr(prefix.size(), kStamp)) &&
           file.compare(file.size() - 4, 4, ".log") == 0;
}

std::optional<std::string> dev_intell_name(const std::string &name)
{
    // Takes the second component, reading repeated slashes as one: "/pkg//mod/x" gives "mod". A
    // name without a second component is used as a whole, so "mod" gives "mod".
    std::size_t p = name.find_first_not_of('/');
    std::string rest = p == std::string::npos ? "" : name.substr(p);
    std::size_t sep = rest.find('/');
    std::string file;
    if (sep != std::string::npos) {
        std::size_t second = rest.find_first_not_of('/', sep);
        if (second != std::string::npos)
            file = rest.substr(second, rest.find('/', second) - second);
    }
    if (file.empty())
        file = rest;
    // The result must be one plain component, as it serves as a file name.
    auto parts = plain_parts(file);
    if (!parts || parts->size() != 1)
        return std::nullopt;
    return file;
}

std::optional<CollectPlace> collect_place(const std::string &name)
{
    // Splits at the first "/": "pkg/mod" gives the directory "pkg/mod" and the file ".mod.txt",
    // and "mod" alone gives "mod" and ".mod.txt". More than one component after the package is
    // refused.
    std::size_t slash = name.find('/');
    std::string package = slash == std::string::npos ? "" : name.substr(0, slash);
    std::string module = slash == std::string::npos ? name : name.substr(slash + 1);
    auto module_parts = plain_parts(module);
    if (!module_parts || module_parts->size() != 1 || (!package.empty() && !plain_parts(package)))
        return std::nullopt;
    return CollectPlace{(package.empty() ? "" : package + "/") + module, "." + module + ".txt"};
}

bool is_collect_file_name(std::string_view file)
{
    // The size test guards the subtractions after it and refuses a bare ".txt"; "12.txt" passes.
    return file.size() > 4 && all_digits(file.substr(0, file.size() - 4)) &&
           file.substr(file.size() - 4) == ".txt";
}

}  // namespace ts::svc
