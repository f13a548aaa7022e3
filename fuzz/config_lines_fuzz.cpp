// The readers of the storage configuration files on any content, through
// the internal readers (white-box) on a file in a private scratch directory
// rather than the device's own paths. Buffers are heap blocks of their exact
// size. The first line comes back as the first fgets piece, zero-filled
// behind; a head search returns the first piece that begins with the head
// (letter case ignored), or 0 with the buffer all zeros; the support mask
// then holds exactly the flash bit and the bits of the keywords in the line.
#include <techsupport/fsui.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "storage/cli_support.h"
#include "storage/config_lines.h"

namespace {

// The pieces fgets gives with a buffer of size bytes: through each line feed,
// at most size - 1 characters each.
std::vector<std::string_view> pieces(std::string_view content, std::size_t size)
{
    std::vector<std::string_view> all;
    while (!content.empty() && size > 1) {
        std::string_view piece = content.substr(0, std::min(content.find('\n'), size - 2) + 1);
        content.remove_prefix(piece.size());
        all.push_back(piece);
    }
    return all;
}

bool holds_piece(const std::vector<char> &buf, std::string_view piece)
{
    if (!piece.empty() && std::memcmp(buf.data(), piece.data(), piece.size()) != 0)
        return false;
    return std::all_of(buf.begin() + static_cast<long>(piece.size()), buf.end(),
                       [](char c) { return c == '\0'; });
}

void check_first_line(const std::string &path, std::string_view content, std::size_t size)
{
    std::vector<char> buf(size, 'x');
    TS_FUZZ_CHECK(ts::storage::fs_read_firstline(path.c_str(), buf.data(), size) == 0);
    std::vector<std::string_view> all = pieces(content, size);
    TS_FUZZ_CHECK(holds_piece(buf, all.empty() ? std::string_view() : all.front()));
}

void check_mask(const char *line)
{
    static const std::pair<const char *, unsigned> k_keywords[] = {
        {"flash2:", FS_LOCAL_FLASH2}, {"install:", FS_LOCAL_INSTALL}, {"sata0:", FS_LOCAL_SATA0},
        {"sata1:", FS_LOCAL_SATA1},   {"usb0:", FS_LOCAL_USB0},       {"usb1:", FS_LOCAL_USB1},
        {"sd0:", FS_LOCAL_SD0},       {"storage:", FS_LOCAL_STORAGE}, {"tmp:", FS_LOCAL_TMP},
        {"nfs:", FS_LOCAL_NFS},
    };
    ts::storage::init_fs_support();
    ts::storage::set_fs_support(line);
    std::uint32_t expected = 1u << FS_LOCAL_FLASH;
    for (const auto &[keyword, kind] : k_keywords)
        if (std::strstr(line, keyword) != nullptr)
            expected |= 1u << kind;
    TS_FUZZ_CHECK(fs_support == expected);
}

void check_head_search(const std::string &path, std::string_view content, const std::string &head,
                       std::size_t head_len, std::size_t size)
{
    std::vector<char> buf(size, 'x');
    const int r =
        ts::storage::fs_find_matchhead(path.c_str(), head.c_str(), head_len, buf.data(), size);
    for (std::string_view piece : pieces(content, size)) {
        // The comparison is a C string one: a NUL ends the piece for it.
        std::string text(piece.substr(0, piece.find('\0')));
        if (::strncasecmp(text.c_str(), head.c_str(), head_len) == 0) {
            TS_FUZZ_CHECK(r == 1);
            TS_FUZZ_CHECK(holds_piece(buf, piece));
            check_mask(buf.data());
            return;
        }
    }
    TS_FUZZ_CHECK(r == 0);
    TS_FUZZ_CHECK(holds_piece(buf, {}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ts::fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ts::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::size_t first_size = 1 + in.byte() % 200;
    // A one-byte buffer takes no character at all, so a head search with it
    // would never reach the end of the file; its caller passes 128 bytes.
    const std::size_t search_size = 2 + in.byte() % 199;
    std::string head(in.take(in.byte() % 24));
    head = head.substr(0, head.find('\0'));
    const std::size_t head_len = in.byte() % 24;
    const std::string_view content = in.rest();
    // The messages print the paths and lines they are about.
    libfsui_set_dbglevel(mode % 3);

    const std::string path = ts::fuzz::scratch_dir() + "/config";
    ts::fuzz::write_whole(path, content);
    check_first_line(path, content, first_size);
    check_head_search(path, content, head, head_len, search_size);
    return 0;
}
