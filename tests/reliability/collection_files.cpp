/*
 * Walks a directory tree, picks regular files by a substring of their relative path, and sorts
 * them before returning.
 */
#include "collection_files.h"

#include <algorithm>
#include <filesystem>

namespace ts::test::reliability {

std::vector<std::string> collection_files(const std::string &root, const std::string &module_part)
{
    std::vector<std::string> files;
    std::error_code ec;
    // A missing root or a failed step sets ec and ends the walk; files found so far are still
    // returned.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_regular_file() && relative.find(module_part) != std::string::npos)
            files.push_back(relative);
    }
    // Numeric, so 10 sorts after 9; stol throws on a file name that starts with no number.
    auto number = [](const std::string &f) { return std::stol(f.substr(f.rfind('/') + 1)); };
    std::sort(files.begin(), files.end(), [&](const std::string &a, const std::string &b) {
        // The day is the path's first component, compared as text.
        const std::string day_a = a.substr(0, a.find('/')), day_b = b.substr(0, b.find('/'));
        return day_a != day_b ? day_a < day_b : number(a) < number(b);
    });
    return files;
}

}  // namespace ts::test::reliability
