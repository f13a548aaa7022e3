// The stream readers on any content: read chunk by chunk until the end, the
// pieces put back together give the stream exactly. With a count, a chunk
// ends after a line feed or a NUL and the count covers it; without one, only
// a NUL ends a chunk; a chomped line is its chunk without the final line
// feed. Every chunk is released again, so that a leak shows.
#include <techsupport/fsui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"

namespace {

struct CloseStream {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// The next chunk of rest as the readers cut it: through the first NUL, or
// the first line feed too when lines end chunks.
std::string_view next_chunk(std::string_view &rest, bool lines)
{
    std::size_t end =
        rest.find_first_of(lines ? std::string_view("\n\0", 2) : std::string_view("\0", 1));
    std::string_view chunk = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    rest.remove_prefix(chunk.size());
    return chunk;
}

enum class Reader { counted, uncounted, chomped };

void read_all(std::FILE *file, std::string_view content, Reader reader)
{
    std::string_view rest = content;
    for (;;) {
        int count = -1;
        char *got = reader == Reader::counted     ? bb_get_chunk_from_file(file, &count)
                    : reader == Reader::uncounted ? bb_get_chunk_from_file(file, nullptr)
                                                  : bb_get_chomped_line_from_file(file);
        if (rest.empty()) {
            TS_FUZZ_CHECK(got == nullptr);
            TS_FUZZ_CHECK(reader != Reader::counted || count == 0);
            return;
        }
        TS_FUZZ_CHECK(got != nullptr);
        std::string_view chunk = next_chunk(rest, reader != Reader::uncounted);
        if (reader == Reader::counted)
            TS_FUZZ_CHECK(count == static_cast<int>(chunk.size()));
        if (reader == Reader::chomped && chunk.back() == '\n')
            chunk.remove_suffix(1);
        TS_FUZZ_CHECK(std::memcmp(got, chunk.data(), chunk.size()) == 0);
        TS_FUZZ_CHECK(got[chunk.size()] == '\0');
        std::free(got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    std::string content(in.rest());
    // A stream over memory keeps the run off the disk; it needs one byte.
    if (content.empty())
        return 0;
    std::unique_ptr<std::FILE, CloseStream> file(::fmemopen(content.data(), content.size(), "r"));
    TS_FUZZ_CHECK(file != nullptr);
    read_all(file.get(), content, static_cast<Reader>(choice % 3));
    return 0;
}
