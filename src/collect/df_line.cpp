// Fields of one line of "df" output: file system, size, used, available,
// use percentage, mount point, separated by runs of spaces.
#include <cstring>
#include <string_view>

#include "collect/collect_internal.h"
#include "internal/fixed_text.h"

namespace ts::collect {
namespace {

// The next field of rest, which moves past it; empty when none is left.
// Only spaces separate: tabs and line feeds belong to the fields.
std::string_view next_field(std::string_view &rest) noexcept
{
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    std::string_view field = head_of(rest, end);
    rest.remove_prefix(field.size());
    return field;
}

void copy_field(char *out, std::string_view field) noexcept
{
    copy_cut(out, k_path_size, field.data(), field.size());
}

}  // namespace

int decode_df_line(const tech_info_file_t &st, const char *buf, char *four_line,
                   char *five_line) noexcept
{
    if (buf == nullptr || four_line == nullptr || five_line == nullptr)
        return -1;
    std::string_view rest(buf, ::strnlen(buf, k_text_size - 1));
    // A line of fewer than three fields promises nothing and leaves both
    // outputs as they were; from the third field on, the next two must follow.
    int count = 0;
    for (std::string_view field = next_field(rest); !field.empty() && count < 4;) {
        ++count;
        field = next_field(rest);
        if (count == 3) {
            if (field.empty()) {
                record(st, "the four param null err.\r\n");
                return -1;
            }
            copy_field(four_line, field);
        } else if (count == 4) {
            if (field.empty()) {
                record(st, "the five param null err.\r\n");
                return -1;
            }
            copy_field(five_line, field);
        }
    }
    return 0;
}

}  // namespace ts::collect
