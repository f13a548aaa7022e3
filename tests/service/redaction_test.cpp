/*
 * Checks that the redactor swaps MAC, IPv4 and IPv6 addresses for numbered placeholders and leaves
 * look-alike text as it is. Each table case runs on a fresh redactor, so its numbers start at 1,
 * while the later tests keep one redactor across calls or chunks to show that its numbering and
 * its map carry over. The last test puts the same text through the string form and the file form,
 * then compares both the output and the maps.
 */
#include "bundle/redaction.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/unique_fd.h"
#include "test_files.h"

namespace {

struct Case {
    const char *text;
    const char *expected;
};

// GoogleTest finds this overload by argument type; without it a failing parameter would print as
// the raw bytes of two pointers.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class RedactText : public ::testing::TestWithParam<Case> {};

TEST_P(RedactText, ReplacesAddressesAndNothingElse)
{
    ts::svc::Redactor r;
    EXPECT_EQ(r.redact(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactText,
    ::testing::Values(Case{"mac 00:1a:2b:3c:4d:5e up", "mac [MAC-1] up"},
                      Case{"00-1A-2B-3C-4D-5E", "[MAC-1]"}, Case{"001a.2b3c.4d5e,", "[MAC-1],"},
                      Case{"ip=192.168.1.10/24", "ip=[IPV4-1]/24"},
                      Case{"0.0.0.0 and 255.255.255.255.", "[IPV4-1] and [IPV4-2]."},
                      Case{"gw fe80::1%eth0", "gw [IPV6-1]%eth0"},
                      Case{"2001:db8:0:0:0:0:0:1 is 2001:db8::1", "[IPV6-1] is [IPV6-1]"},
                      Case{"mapped ::ffff:10.0.0.1 end", "mapped [IPV6-1] end"},
                      Case{"route via fe80::2.", "route via [IPV6-1]."},
                      // Things that only look like addresses stay as they are.
                      Case{"version 1.2.3.4.5", "version 1.2.3.4.5"},
                      Case{"v1.2.3.4 256.1.1.1 1.2.3", "v1.2.3.4 256.1.1.1 1.2.3"},
                      Case{"at 23:59:59 and 12:34:56.789", "at 23:59:59 and 12:34:56.789"},
                      Case{"std::string a::b::c", "std::string a::b::c"},
                      Case{"sha deadbeefcafe0123 :: x", "sha deadbeefcafe0123 :: x"},
                      Case{"00:1a:2b:3c:4d:5e:6f is not a mac",
                           "00:1a:2b:3c:4d:5e:6f is not a mac"},
                      Case{"", ""}));

TEST(Redactor, SameAddressSamePlaceholderWhateverItsForm)
{
    ts::svc::Redactor r;
    EXPECT_EQ(r.redact("a 00:1A:2b:3c:4d:5e 10.0.0.1 FE80::1"), "a [MAC-1] [IPV4-1] [IPV6-1]");
    EXPECT_EQ(r.redact("b 00-1a-2b-3c-4d-5e fe80:0:0::1 10.0.0.2 10.0.0.1"),
              "b [MAC-1] [IPV6-1] [IPV4-2] [IPV4-1]");
    // The map is keyed by one normal form, lower case with colons for a MAC and compressed for
    // IPv6. FE80::1 and fe80:0:0::1 therefore meet in one entry.
    nlohmann::json map = r.map();
    EXPECT_EQ(map["mac"]["00:1a:2b:3c:4d:5e"], "[MAC-1]");
    EXPECT_EQ(map["ipv4"]["10.0.0.2"], "[IPV4-2]");
    EXPECT_EQ(map["ipv6"]["fe80::1"], "[IPV6-1]");
    EXPECT_EQ(map["ipv6"].size(), 1u);
}

// A file is rewritten in chunks; addresses across a chunk boundary must be
// found whole, exactly as in one pass over the whole text.
TEST(Redactor, FileInChunksMatchesOnePass)
{
    std::string text;
    // The moduli leave 200 IPv4, 2 MAC and 50 IPv6 addresses, so later lines must get numbers
    // given out far earlier in the file.
    for (int i = 0; text.size() < 3 * 256 * 1024; ++i)
        text += "line " + std::to_string(i) + " host 10." + std::to_string(i % 200) +
                ".7.9 mac 00:11:22:33:44:" + (i % 2 ? "55" : "66") +
                " v6 2001:db8::" + std::to_string(i % 50) + "\n";
    ts::test::TempDir dir;
    std::string path = dir / "out.txt";
    ASSERT_TRUE(ts::test::write_file(path, text));
    ts::svc::Redactor whole, chunked;
    std::string expected = whole.redact(text);
    ts::unique_fd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    chunked.redact_file(d.get(), "out.txt", path);
    EXPECT_EQ(ts::test::read_file(path), expected);
    EXPECT_EQ(chunked.map(), whole.map());
    // The working file beside the target must be gone once the rewrite is done.
    EXPECT_FALSE(ts::test::exists(path + ".redacting"));
}

}  // namespace
