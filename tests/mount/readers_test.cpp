// The small routines under the mount: allocation with its exhaustion
// message, the pointer list, and the chunk and line readers fed with
// whatever a file may hold.
#include <techsupport/fsui.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_files.h"

#if defined(__SANITIZE_ADDRESS__)
// Exhaustion must come back as NULL here, as it does from the plain
// allocator, instead of ending the test.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// What the library printed: the sanitizer's own note on a failed allocation
// ("==<pid>==WARNING: AddressSanitizer failed to allocate ...") is not ours.
std::string library_text(const std::string &printed)
{
    std::string kept;
    std::size_t at = 0;
    while (at < printed.size()) {
        std::size_t end = printed.find('\n', at);
        end = end == std::string::npos ? printed.size() : end + 1;
        std::string line = printed.substr(at, end - at);
        if (!(line.rfind("==", 0) == 0 &&
              line.find("AddressSanitizer failed to allocate") != std::string::npos))
            kept += line;
        at = end;
    }
    return kept;
}

}  // namespace

namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

// More than any allocator hands out; volatile so that the compiler does not
// judge the request itself.
volatile std::size_t g_too_big = SIZE_MAX - 4096;

// Runs body with standard error captured into a file below a scratch
// directory, and returns what the library printed there.
template <typename Body>
std::string stderr_of(Body body)
{
    ts::test::TempDir scratch;
    ts::test::ScopedEnv tmpdir("TMPDIR", scratch.path());
    testing::internal::CaptureStderr();
    body();
    return library_text(testing::internal::GetCapturedStderr());
}

TEST(Xalloc, SuccessIsSilent)
{
    void *grown = nullptr;
    std::string printed = stderr_of([&] {
        void *block = xmalloc(16);
        if (block == nullptr)
            return;
        std::memset(block, 'a', 16);
        grown = xrealloc(block, 4096);
    });
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "aaaaaaaaaaaaaaaa", 16), 0) << "contents move with the block";
    std::free(grown);
    EXPECT_EQ(printed, "");
}

TEST(Xalloc, ExhaustionIsReportedAndTheOldBlockSurvives)
{
    void *block = &block;
    std::string printed = stderr_of([&] { block = xmalloc(g_too_big); });
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(printed, "malloc : memory exhausted: \n");

    auto *old = static_cast<char *>(xmalloc(8));
    ASSERT_NE(old, nullptr);
    std::memcpy(old, "kept", 5);
    void *grown = old;
    printed = stderr_of([&] { grown = xrealloc(old, g_too_big); });
    EXPECT_EQ(grown, nullptr);
    EXPECT_EQ(printed, "realloc : memory exhausted: \n");
    EXPECT_STREQ(old, "kept");
    std::free(old);
}

TEST(Xalloc, ZeroSizeIsNeverReported)
{
    std::string printed = stderr_of([] {
        std::free(xmalloc(0));
        void *block = xmalloc(4);
        // realloc to 0 may release the block and return NULL: not exhaustion.
        std::free(xrealloc(block, 0));
    });
    EXPECT_EQ(printed, "");
}

TEST(Llist, PopsInTheOrderAdded)
{
    char a[] = "a", b[] = "b", c[] = "c";
    llist_t *list = nullptr;
    EXPECT_EQ(llist_pop(&list), nullptr);
    EXPECT_EQ(list, nullptr) << "popping an empty list leaves it empty";
    llist_add_to_end(&list, a);
    llist_add_to_end(&list, b);
    llist_add_to_end(&list, c);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->data, a);
    ASSERT_NE(list->link, nullptr);
    EXPECT_EQ(list->link->data, b);
    EXPECT_EQ(llist_pop(&list), a);
    EXPECT_EQ(llist_pop(&list), b);
    EXPECT_EQ(llist_pop(&list), c);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(llist_pop(&list), nullptr);
}

TEST(Llist, NullListsAreIgnored)
{
    char a[] = "a";
    llist_add_to_end(nullptr, a);
    EXPECT_EQ(llist_pop(nullptr), nullptr);
    llist_free(nullptr, nullptr);
}

std::vector<void *> g_released;
void record_release(void *data)
{
    g_released.push_back(data);
}

TEST(Llist, FreeHandsEveryPayloadOverOnlyWhenAsked)
{
    // Without a release function the payloads stay the caller's: this one is
    // written after the list is gone, which the sanitizer build would report
    // had the list freed it.
    auto *kept = static_cast<char *>(std::malloc(4));
    // A plain test rather than ASSERT_NE, which the static analyzer cannot
    // see through.
    if (kept == nullptr)
        FAIL() << "no memory";
    llist_t *list = nullptr;
    llist_add_to_end(&list, kept);
    llist_add_to_end(&list, kept);
    llist_free(list, nullptr);
    std::memcpy(kept, "ok!", 4);
    EXPECT_STREQ(kept, "ok!");
    std::free(kept);

    char a[] = "a", b[] = "b", c[] = "c";
    list = nullptr;
    for (char *data : {a, b, c})
        llist_add_to_end(&list, data);
    g_released.clear();
    llist_free(list, record_release);
    EXPECT_EQ(g_released, (std::vector<void *>{a, b, c}));
}

// A stream over the bytes of text, zero bytes included.
class MemoryStream {
public:
    explicit MemoryStream(const std::string &text) : bytes_(text)
    {
        file_ = fmemopen(bytes_.data(), bytes_.size(), "r");
    }
    ~MemoryStream()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    std::FILE *get() const { return file_; }

private:
    std::string bytes_;
    std::FILE *file_;
};

// Every chunk up to the end. With counted, each is taken by its count,
// which must be followed by a NUL; otherwise as a C string.
Texts all_chunks(const std::string &text, bool counted)
{
    MemoryStream stream(text);
    Texts chunks;
    if (stream.get() == nullptr) {
        ADD_FAILURE() << "fmemopen: " << std::strerror(errno);
        return chunks;
    }
    for (;;) {
        int count = -7;
        char *chunk = bb_get_chunk_from_file(stream.get(), counted ? &count : nullptr);
        if (chunk == nullptr) {
            if (counted) {
                EXPECT_EQ(count, 0) << "the end of the stream counts nothing";
            }
            break;
        }
        if (counted) {
            EXPECT_GT(count, 0);
            EXPECT_EQ(chunk[count], '\0') << "a NUL follows the stored characters";
            chunks.emplace_back(chunk, static_cast<std::size_t>(count));
        } else {
            chunks.emplace_back(chunk);
        }
        std::free(chunk);
    }
    return chunks;
}

Texts all_lines(const std::string &text)
{
    MemoryStream stream(text);
    Texts lines;
    if (stream.get() == nullptr) {
        ADD_FAILURE() << "fmemopen: " << std::strerror(errno);
        return lines;
    }
    while (char *line = bb_get_chomped_line_from_file(stream.get())) {
        lines.emplace_back(line);
        std::free(line);
    }
    return lines;
}

struct ReaderCase {
    const char *name;
    std::string input;
    Texts counted_chunks;  // with a count: stops after line feeds and zero bytes
    Texts whole_chunks;    // without one: stops after zero bytes only
    Texts lines;           // chomped
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class Readers : public testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, SplitTheStreamAsExpected)
{
    const ReaderCase &c = GetParam();
    EXPECT_EQ(all_chunks(c.input, true), c.counted_chunks);
    EXPECT_EQ(all_chunks(c.input, false), c.whole_chunks);
    EXPECT_EQ(all_lines(c.input), c.lines);
}

std::string repeat(std::size_t n, char c)
{
    return std::string(n, c);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Readers,
    testing::Values(
        ReaderCase{"empty", "", {}, {}, {}},
        ReaderCase{"blank_line_and_no_final_line_feed",
                   "abc\n\nxyz",
                   {"abc\n", "\n", "xyz"},
                   {"abc\n\nxyz"},
                   {"abc", "", "xyz"}},
        ReaderCase{"only_a_line_feed", "\n", {"\n"}, {"\n"}, {""}},
        ReaderCase{"carriage_returns_are_kept",
                   "a\r\nb\r",
                   {"a\r\n", "b\r"},
                   {"a\r\nb\r"},
                   {"a\r", "b\r"}},
        // The zero byte ends the chunk, is counted and stored, and another
        // zero byte follows it.
        ReaderCase{
            "zero_byte_ends_a_chunk", "ab\0cd\n"s, {"ab\0"s, "cd\n"}, {"ab", "cd\n"}, {"ab", "cd"}},
        ReaderCase{"zero_bytes_only", "\0\0"s, {"\0"s, "\0"s}, {"", ""}, {"", ""}},
        ReaderCase{"binary_bytes",
                   "\xff\x80\x01\n\x7f"s,
                   {"\xff\x80\x01\n"s, "\x7f"},
                   {"\xff\x80\x01\n\x7f"s},
                   {"\xff\x80\x01"s, "\x7f"}},
        ReaderCase{"line_of_200",
                   repeat(200, 'x') + "\nend",
                   {repeat(200, 'x') + "\n", "end"},
                   {repeat(200, 'x') + "\nend"},
                   {repeat(200, 'x'), "end"}},
        ReaderCase{"line_of_5000",
                   repeat(5000, 'q') + "\n",
                   {repeat(5000, 'q') + "\n"},
                   {repeat(5000, 'q') + "\n"},
                   {repeat(5000, 'q')}}),
    [](const testing::TestParamInfo<ReaderCase> &param) { return std::string(param.param.name); });

// The buffer grows by 80 bytes and keeps one byte free for the NUL: lines
// whose length meets a growth step are where a byte past the buffer would
// be written (the sanitizer build reports it) or a character lost.
TEST(Readers, LinesAtEveryGrowthStepComeBackWhole)
{
    for (std::size_t length : {1, 78, 79, 80, 81, 158, 159, 160, 161, 239, 240}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::string line = repeat(length, 'k');
        EXPECT_EQ(all_lines(line + "\n" + line), (Texts{line, line}));
        EXPECT_EQ(all_chunks(line + "\n", true), (Texts{line + "\n"}));
    }
}

// A stream that yields the bytes given and then fails with EIO.
class FailingStream {
public:
    explicit FailingStream(const char *bytes) : left_(bytes)
    {
        cookie_io_functions_t io{};
        io.read = [](void *cookie, char *buf, std::size_t size) -> ssize_t {
            auto *self = static_cast<FailingStream *>(cookie);
            std::size_t n = std::min(size, std::strlen(self->left_));
            if (n == 0) {
                errno = EIO;
                return -1;
            }
            std::memcpy(buf, self->left_, n);
            self->left_ += n;
            return static_cast<ssize_t>(n);
        };
        file_ = fopencookie(this, "r", io);
    }
    ~FailingStream()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    FailingStream(const FailingStream &) = delete;
    FailingStream &operator=(const FailingStream &) = delete;
    std::FILE *get() const { return file_; }

private:
    const char *left_;
    std::FILE *file_;
};

TEST(Readers, StreamErrorsAndNullStreamsGiveNull)
{
    for (const char *before_error : {"", "partial line", "whole\nthen partial"}) {
        SCOPED_TRACE(before_error);
        FailingStream stream(before_error);
        ASSERT_NE(stream.get(), nullptr);
        char *chunk = bb_get_chunk_from_file(stream.get(), nullptr);
        EXPECT_EQ(chunk, nullptr) << "the characters read before the error are lost";
        std::free(chunk);
    }

    FailingStream stream("first\nsecond");
    ASSERT_NE(stream.get(), nullptr);
    char *line = bb_get_chomped_line_from_file(stream.get());
    EXPECT_STREQ(line, "first") << "a line completed before the error comes whole";
    std::free(line);
    line = bb_get_chomped_line_from_file(stream.get());
    EXPECT_EQ(line, nullptr);
    std::free(line);

    int count = -7;
    EXPECT_EQ(bb_get_chunk_from_file(nullptr, &count), nullptr);
    EXPECT_EQ(bb_get_chunk_from_file(nullptr, nullptr), nullptr);
    EXPECT_EQ(bb_get_chomped_line_from_file(nullptr), nullptr);
}

}  // namespace
