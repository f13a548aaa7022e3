// The df line decoder (white-box) on any line: fields are split at runs of
// spaces only; a line of fewer than three fields leaves both outputs as they
// were, one that promises a fourth or fifth field without it fails, and
// otherwise the fourth and fifth fields come back, cut to 255 characters.
// The line and both outputs are heap blocks of their exact size.
#include <cstring>
#include <string>
#include <vector>

#include "collect/collect_internal.h"
#include "fuzz_input.h"

namespace {

constexpr char k_untouched[] = "untouched";

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return fields;
        line.remove_prefix(start);
        std::string_view field = line.substr(0, line.find(' '));
        fields.push_back(field);
        line.remove_prefix(field.size());
    }
}

std::vector<char> output_buffer()
{
    std::vector<char> out(ts::collect::k_path_size, '\0');
    std::memcpy(out.data(), k_untouched, sizeof k_untouched);
    return out;
}

bool holds(const std::vector<char> &out, std::string_view field)
{
    field = field.substr(0, ts::collect::k_path_size - 1);
    return std::memcmp(out.data(), field.data(), field.size()) == 0 && out[field.size()] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view given(reinterpret_cast<const char *>(data), size);
    given = given.substr(0, given.find('\0'));
    std::vector<char> line(given.begin(), given.end());
    line.push_back('\0');
    std::vector<char> four = output_buffer();
    std::vector<char> five = output_buffer();

    const int r =
        ts::collect::decode_df_line(g_tech_exper_collect, line.data(), four.data(), five.data());
    // The decoder works on the first 511 characters.
    const std::vector<std::string_view> fields =
        fields_of(given.substr(0, ts::collect::k_text_size - 1));
    if (fields.size() < 3) {
        TS_FUZZ_CHECK(r == 0);
        TS_FUZZ_CHECK(holds(four, k_untouched) && holds(five, k_untouched));
    } else if (fields.size() == 3) {
        TS_FUZZ_CHECK(r == -1);
    } else if (fields.size() == 4) {
        TS_FUZZ_CHECK(r == -1);
        TS_FUZZ_CHECK(holds(four, fields[3]));
    } else {
        TS_FUZZ_CHECK(r == 0);
        TS_FUZZ_CHECK(holds(four, fields[3]) && holds(five, fields[4]));
    }
    TS_FUZZ_CHECK(
        ts::collect::decode_df_line(g_tech_exper_collect, nullptr, four.data(), five.data()) == -1);
    return 0;
}
