/*
 * Reads a fuzz input from the front: byte() and rest() go through take(), and u16() and u32()
 * build on byte(), so take() alone moves the view. The other functions end the process when a
 * check fails or the target cannot run, and give targets a temporary root and whole-file writes.
 */
#include "fuzz_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "test_files.h"

namespace ts::fuzz {

std::uint8_t Input::byte() noexcept
{
    std::string_view one = take(1);
    return one.empty() ? 0 : static_cast<std::uint8_t>(one[0]);
}

std::uint16_t Input::u16() noexcept
{
    // Read in a statement of its own because the operands of | have no fixed order, and the low
    // byte must come first: 0x34 0x12 gives 0x1234.
    std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
}

std::uint32_t Input::u32() noexcept
{
    std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
}

std::string_view Input::take(std::size_t n) noexcept
{
    // substr cuts n to what is left: with 3 bytes left, take(8) returns 3.
    std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
}

std::string_view Input::rest() noexcept
{
    return take(rest_.size());
}

void failed(const char *file, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

void unavailable(const std::string &why)
{
    std::fprintf(stderr, "this target cannot run here: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(TS_FUZZ_UNAVAILABLE_STATUS);
}

const std::string &scratch_dir()
{
    // Destroyed at exit, which also removes the directory.
    static const std::unique_ptr<ts::test::TempDir> dir = [] {
        auto made = std::make_unique<ts::test::TempDir>();
        ::setenv("TMPDIR", made->path().c_str(), 1);
        return made;
    }();
    return dir->path();
}

void write_whole(const std::string &path, std::string_view content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    TS_FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A short write only advances done and the loop goes on; an error or a zero result aborts.
        TS_FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace ts::fuzz
