// Lines of the shared dump-file list from any text and length, taken under
// the list's lock below a private temporary root: a length the line cannot
// hold is refused and the list stays as it was; with any other length the
// text is appended (up to its end, 510 characters at most, whatever the
// length says) with its line feed. Neither the lock nor the list keeps a
// descriptor open afterwards.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "test_files.h"

namespace {

constexpr std::size_t k_line_max = 510;

std::string list_path()
{
    return ts::fuzz::scratch_dir() + "/mng/tech_support/.tech_dump.txt";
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
    const std::size_t len = in.u16() % 1100;
    std::string_view given = in.rest();
    // A text as callers pass it: NUL-terminated, in a block of its exact size.
    std::vector<char> text(given.begin(), given.end());
    text.push_back('\0');

    const std::size_t fds_before = ts::test::open_fds().size();
    const std::string before = ts::test::read_file(list_path()).value_or("");
    const int lock = tech_ds_lock_dumpfile();
    TS_FUZZ_CHECK(lock >= 0);
    const int r = tech_ds_write_dumpfile(text.data(), len);
    ::close(lock);
    const std::string after = ts::test::read_file(list_path()).value_or("");

    if (len > k_line_max) {
        TS_FUZZ_CHECK(r == -1);
        TS_FUZZ_CHECK(after == before);
    } else {
        TS_FUZZ_CHECK(r == 0);
        const std::string line =
            std::string(text.data(), ::strnlen(text.data(), k_line_max)) + "\n";
        TS_FUZZ_CHECK(after == before + line);
    }
    TS_FUZZ_CHECK(ts::test::open_fds().size() == fds_before);
    // Keeps the list short across millions of inputs.
    ::unlink(list_path().c_str());
    return 0;
}
