// Readers that take a chunk or a line of any length from a stream. They are
// fed whatever a file holds (carriage returns, zero bytes, no final line
// feed, lines of any length), so every size is a size_t and a chunk never
// grows past what the caller's int count can report.
#include "mount/mount_internal.h"

#include <climits>
#include <cstdlib>

namespace ts::mount {
namespace {

// Each growth adds this many bytes; the buffer always keeps one byte free
// behind the characters stored, so the closing NUL fits.
constexpr std::size_t k_chunk_growth = 80;

}  // namespace

char *read_chunk(std::FILE *file, int *end, std::size_t max_count) noexcept
{
    if (file == nullptr)
        return nullptr;
    char *buffer = nullptr;
    std::size_t size = 0;
    std::size_t count = 0;
    int ch;
    while ((ch = std::getc(file)) != EOF) {
        if (count >= max_count) {
            std::free(buffer);
            return nullptr;
        }
        if (count + 1 >= size) {
            auto *grown = static_cast<char *>(xrealloc(buffer, size + k_chunk_growth));
            if (grown == nullptr) {
                std::free(buffer);
                return nullptr;
            }
            buffer = grown;
            size += k_chunk_growth;
        }
        buffer[count++] = static_cast<char>(ch);
        if (ch == '\0' || (ch == '\n' && end != nullptr))
            break;
    }
    if (end != nullptr)
        *end = static_cast<int>(count);
    if (count == 0)
        return nullptr;
    if (std::ferror(file)) {
        std::free(buffer);
        return nullptr;
    }
    buffer[count] = '\0';
    return buffer;
}

}  // namespace ts::mount

extern "C" {

char *bb_get_chunk_from_file(FILE *file, int *end)
{
    return ts::mount::read_chunk(file, end, INT_MAX);
}

char *bb_get_chomped_line_from_file(FILE *file)
{
    int count = 0;
    char *line = bb_get_chunk_from_file(file, &count);
    if (line != nullptr && count != 0 && line[count - 1] == '\n')
        line[count - 1] = '\0';
    return line;
}

}  // extern "C"
