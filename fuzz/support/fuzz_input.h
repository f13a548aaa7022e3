// What every fuzz target shares: the input read as a sequence of choices and
// byte strings, the check that turns a broken promise into a crash the
// engine reports, and a private scratch directory that is also the
// temporary root, so that nothing a target makes the library write lands in
// the host's /tmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ts::fuzz {

// Reads choices from the front of an input. Past its end every number is 0
// and every string empty, so any input, even an empty one, is a whole case.
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) noexcept
        : rest_(reinterpret_cast<const char *>(data), size)
    {
    }

    std::uint8_t byte() noexcept;
    std::uint16_t u16() noexcept;  // little-endian
    std::uint32_t u32() noexcept;  // little-endian
    // The next n bytes, fewer when the input ends first.
    std::string_view take(std::size_t n) noexcept;
    // Everything not read yet.
    std::string_view rest() noexcept;
    // True once everything is read.
    bool done() const noexcept { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Prints what failed and aborts: the engine keeps the input as a crash, and
// a replay fails.
[[noreturn]] void failed(const char *file, int line, const char *condition);

// Ends the process because the target cannot run here (no mount namespace,
// for instance): a replay reports the test as skipped, a fuzzing run stops.
[[noreturn]] void unavailable(const std::string &why);

// A directory of this process's own, removed when the process ends; TMPDIR
// points at it from the first call on. Made below $TS_TEST_SCRATCH when set.
const std::string &scratch_dir();

// Writes content to path (replacing it); aborts when it cannot.
void write_whole(const std::string &path, std::string_view content);

}  // namespace ts::fuzz

#define TS_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::ts::fuzz::failed(__FILE__, __LINE__, #condition))
