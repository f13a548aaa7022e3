// Path-list files of any content: the arrays come back whole and
// NUL-terminated, and hold exactly the paths the file's lines give, in file
// order: each line (a longer one in pieces of 4095 characters) ends at its
// line feed or first NUL, an empty line or a lone "@" is skipped, "@path"
// leaves a path out, anything else is watched. Every string is released
// again, so that a leak shows.
#include <techsupport/fsui.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

constexpr std::size_t k_piece = 4095;

struct Expected {
    std::vector<std::string> watch;
    std::vector<std::string> exclude;
};

Expected expected_lists(std::string_view content)
{
    Expected lists;
    while (!content.empty()) {
        // Through the line feed, or k_piece characters when it comes later.
        std::string_view piece = content.substr(0, std::min(content.find('\n'), k_piece - 1) + 1);
        content.remove_prefix(piece.size());
        std::string_view text = piece.substr(0, piece.find('\0'));
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (text.empty() || text == "@")
            continue;
        if (text.front() == '@')
            lists.exclude.emplace_back(text.substr(1));
        else
            lists.watch.emplace_back(text);
    }
    return lists;
}

// Compares a returned array with the expected paths and releases it.
void check_and_free(char **array, const std::vector<std::string> &paths)
{
    TS_FUZZ_CHECK(array != nullptr);
    std::size_t i = 0;
    for (; array[i] != nullptr; ++i) {
        TS_FUZZ_CHECK(i < paths.size());
        TS_FUZZ_CHECK(paths[i] == array[i]);
        std::free(array[i]);
    }
    TS_FUZZ_CHECK(i == paths.size());
    std::free(array);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ts::fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view content(reinterpret_cast<const char *>(data), size);
    const std::string path = ts::fuzz::scratch_dir() + "/list";
    ts::fuzz::write_whole(path, content);
    FileList lists = construct_path_list(path.c_str());
    TS_FUZZ_CHECK(lists.error == 0);
    const Expected expected = expected_lists(content);
    check_and_free(lists.watch_files, expected.watch);
    check_and_free(lists.exclude_files, expected.exclude);
    return 0;
}
