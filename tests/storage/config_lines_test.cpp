// The configuration line readers on files of any content.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/config_lines.h"
#include "test_files.h"

namespace {

using ts::storage::fs_find_matchhead;
using ts::storage::fs_read_firstline;

// Feeds small files, written on the spot, to the two line readers and compares both the return
// code and the buffer. Buffers are filled with '#' beforehand, so a byte the reader cleared can be
// told from one it left alone.
class ConfigLines : public testing::Test {
protected:
    // Each call makes a new file, f0, f1 and so on, so no case sees another's content. The path
    // comes back by value: a c_str() taken from it in a call's argument lasts until that call
    // returns.
    std::string lay(const std::string &content)
    {
        std::string path = scratch_ / ("f" + std::to_string(files_++));
        EXPECT_TRUE(ts::test::write_file(path, content));
        return path;
    }

    ts::test::TempDir scratch_;
    int files_ = 0;
};

TEST_F(ConfigLines, FirstLine)
{
    struct Case {
        std::string content;
        std::size_t bufsz;
        std::string line;
    };
    // A line longer than bufsz - 1 is cut to leave room for the NUL: "abcdef" in 4 bytes gives
    // "abc", and a size of 1 leaves only the NUL.
    const Case cases[] = {
        {"abc\ndef\n", 16, "abc\n"},
        {"abc", 16, "abc"},
        {std::string(200, 'x') + "\n", 128, std::string(127, 'x')},
        {"abcdef", 4, "abc"},
        {"abc", 1, ""},
        {std::string("a\0b\n", 4), 16, std::string("a\0b\n", 4)},  // read as bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 16));
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(fs_read_firstline(lay(c.content).c_str(), buf, c.bufsz), 0);
        std::string expected = c.line;
        // Padding to bufsz makes the comparison cover the whole buffer: "abc\n" in 16 bytes must
        // be followed by 12 zeros.
        expected.resize(c.bufsz, '\0');
        EXPECT_EQ(std::string(buf, c.bufsz), expected) << "the line, then zeros";
        EXPECT_EQ(buf[c.bufsz], '#') << "nothing past bufsz";
    }
}

TEST_F(ConfigLines, FirstLineFailures)
{
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // -2 is -ENOENT; the buffer is cleared even though nothing could be opened.
    EXPECT_EQ(fs_read_firstline((scratch_ / "missing").c_str(), buf, sizeof buf), -2);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(fs_read_firstline(lay("").c_str(), buf, sizeof buf), 0) << "no errno from EOF";
    EXPECT_EQ(fs_read_firstline(scratch_.path().c_str(), buf, sizeof buf), -EISDIR);
    EXPECT_EQ(fs_read_firstline(lay("x").c_str(), nullptr, 16), -EINVAL);
    EXPECT_EQ(fs_read_firstline(lay("x").c_str(), buf, 0), -EINVAL);
}

TEST_F(ConfigLines, MatchHead)
{
    struct Case {
        std::string content;
        const char *head;
        int result;
        std::string line;
    };
    // The head matches in any case, only at the start of a piece, and the first match wins. A
    // piece holds at most 127 characters, so after 127 'y' the next one starts at "abc:tail" and
    // matches, though it is mid-line in the file.
    const Case cases[] = {
        {"a:1\nAbC:usb0:\nabc:2\n", "abc:", 1, "AbC:usb0:\n"},
        {"x abc:1\n", "abc:", 0, ""},
        {"abc\n", "abc:", 0, ""},
        {"", "abc:", 0, ""},
        {std::string(127, 'y') + "abc:tail\n", "abc:", 1, "abc:tail\n"},
        {std::string(127, 'y') + "\n", "yyy", 1, std::string(127, 'y')},
        {std::string("\xff\0abc:\n", 7) + "abc:ok\n", "abc:", 1, "abc:ok\n"},
        {"ABC:x", "abc:", 1, "ABC:x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 16));
        // One byte more than the size passed, so that buf[128] shows a write past the end.
        char buf[129];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(fs_find_matchhead(lay(c.content).c_str(), c.head, std::strlen(c.head), buf, 128),
                  c.result);
        EXPECT_EQ(std::string(buf), c.line);
        if (c.result == 0) {
            for (std::size_t i = 0; i < 128; ++i)
                ASSERT_EQ(buf[i], '\0') << "cleared, byte " << i;
        }
        EXPECT_EQ(buf[128], '#');
    }
    char buf[16];
    EXPECT_EQ(fs_find_matchhead((scratch_ / "missing").c_str(), "a:", 2, buf, sizeof buf), -2);
    EXPECT_EQ(fs_find_matchhead(lay("a:").c_str(), nullptr, 2, buf, sizeof buf), -EINVAL);
    // One byte holds no character: refused rather than read for ever.
    EXPECT_EQ(fs_find_matchhead(lay("b:\n").c_str(), "a:", 2, buf, 1), -EINVAL);
}

}  // namespace
