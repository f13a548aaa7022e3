// The space check against real file systems: small tmpfs mounts filled to a
// chosen level, a temporary root full of shell metacharacters, a scratch
// file that is a planted link, and a file system that fills up mid-run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collect_fixture.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::collect::in_private_tmp;
using ts::test::collect::k_mib;
using ts::test::collect::log_text;
using ts::test::collect::numbered_file;
using ts::test::collect::start;

constexpr std::size_t k_kib = 1024;
constexpr std::size_t k_page = 4096;

// Fills dir's file system with a file of bytes (which tmpfs counts in pages).
void fill(const std::string &dir, std::size_t bytes)
{
    ASSERT_TRUE(ts::test::write_file(dir + "/fill", std::string(bytes, 'f')));
}

struct SpaceCase {
    const char *what;
    std::size_t fs_bytes;
    std::size_t filled;
    // The record of a dropped text; empty: the text is written.
    const char *record;
};

void PrintTo(const SpaceCase &c, std::ostream *os)
{
    *os << '"' << c.what << '"';
}

class SpaceCheck : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceCheck, DecidesOnTheCollectionRootsFileSystem)
{
    const SpaceCase c = GetParam();
    in_private_tmp([&](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/tmp/exper_collect", c.fs_bytes));
        fill("/tmp/exper_collect", c.filled);
        start("pkg/mod");
        tech_collect_dump("text\n");
        std::string log = log_text();
        if (*c.record == '\0') {
            EXPECT_EQ(read_file(numbered_file(1)).value_or("missing"), "text\n");
        } else {
            EXPECT_FALSE(exists(numbered_file(1)));
            EXPECT_NE(log.find(c.record), std::string::npos) << log;
            EXPECT_EQ(g_tech_exper_collect.file_seq, 0) << "the next text tries again";
        }
        EXPECT_TRUE(ts::test::collect::scratch_files().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, SpaceCheck,
    ::testing::Values(SpaceCase{"Below5000Available", 4996 * k_kib, 0,
                                "dir available left 4996.\r\n"},
                      SpaceCase{"Exactly5000Available", 5000 * k_kib, 0, ""},
                      SpaceCase{"Used70Percent", 20000 * k_kib, 3500 * k_page, ""},
                      SpaceCase{"Used71Percent", 20000 * k_kib, 3501 * k_page,
                                "dir space has use 71% > 70%.\r\n"},
                      SpaceCase{"Full", 8 * k_mib, 8 * k_mib, "dir available left 0.\r\n"}),
    [](const ::testing::TestParamInfo<SpaceCase> &param) { return param.param.what; });

// The temporary root is outside input: whatever it holds, df measures the
// collection root and the shell runs nothing else.
TEST(SpaceCheckCommand, TemporaryRootWithShellMetacharacters)
{
    const std::string roots[] = {
        "/tmp/a b",
        "/tmp/x;touch /tmp/pwned;",
        "/tmp/$(touch /tmp/pwned)",
        "/tmp/`touch /tmp/pwned`",
        "/tmp/q'uote'; touch /tmp/pwned; '",
        "/tmp/d\"q\" && touch /tmp/pwned",
    };
    for (const std::string &root : roots) {
        in_private_tmp([&](ts::test::Sandbox &sb) {
            ASSERT_TRUE(sb.lay_dir(root));
            ASSERT_TRUE(sb.tmpfs(root + "/exper_collect", 4996 * k_kib));
            ts::test::ScopedEnv env("TMPDIR", root);
            start("pkg/mod");
            ASSERT_TRUE(g_tech_exper_collect.init_flag) << root;
            tech_collect_dump("text\n");
            EXPECT_NE(log_text().find("dir available left 4996.\r\n"), std::string::npos)
                << root << ": df measured another file system\n"
                << log_text();
            EXPECT_FALSE(exists("/tmp/pwned")) << root;
            EXPECT_TRUE(ts::test::collect::scratch_files(root).empty()) << root;
        });
    }
}

// df gets the collection root as one argument, whatever it holds and however
// long it is: a root that no quoted command line would have fitted is
// measured all the same.
TEST(SpaceCheckCommand, RootOfAnyLengthIsOneArgument)
{
    in_private_tmp([](ts::test::Sandbox &sb) {
        const std::string root = "/tmp/" + std::string(170, '\'');
        ASSERT_TRUE(sb.lay_dir(root));
        ASSERT_TRUE(sb.tmpfs(root + "/exper_collect", 4996 * k_kib));
        ts::test::ScopedEnv env("TMPDIR", root);
        start("mod");
        ASSERT_TRUE(g_tech_exper_collect.init_flag);
        tech_collect_dump("text\n");
        EXPECT_NE(log_text().find("dir available left 4996.\r\n"), std::string::npos) << log_text();
        EXPECT_TRUE(ts::test::collect::scratch_files(root).empty());
    });
}

// Each check creates its scratch file new under a name of its own: names
// already taken (here links to a victim, as a stale file or a planted one
// would be) are passed over and left alone, never opened.
TEST(SpaceCheckCommand, TakenScratchNamesAreNeverOpened)
{
    in_private_tmp([](ts::test::Sandbox &sb) {
        sb.lay_file("/tmp/victim", "keep");
        start("pkg/mod");
        const std::string base = "/tmp/mng/tech_support/.tech_exper_root_dir";
        const std::string pid = std::to_string(::getpid());
        std::vector<std::string> planted = {base};
        for (int n = 0; n < 4; ++n)
            planted.push_back(base + "." + pid + "." + std::to_string(n));
        for (const std::string &link : planted)
            ASSERT_EQ(::symlink("/tmp/victim", link.c_str()), 0) << link;
        tech_collect_dump("text\n");
        EXPECT_EQ(read_file("/tmp/victim").value_or(""), "keep");
        EXPECT_EQ(read_file(numbered_file(1)).value_or("missing"), "text\n") << log_text();
        for (const std::string &link : planted)
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << link << " was removed";
        EXPECT_EQ(ts::test::collect::scratch_files().size(), planted.size()) << "ours was removed";
    });
}

// A file system that fills up: texts still go to the file that has room;
// the rotation is refused while space is short, and taken once it is back.
TEST(SpaceCheckCommand, FileSystemFillingUpMidRun)
{
    in_private_tmp([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/tmp/exper_collect", 8 * k_mib));
        start("pkg/mod");
        const std::string text(99, 't');
        tech_collect_dump("%s\n", text.c_str());
        fill("/tmp/exper_collect", 5 * k_mib);
        for (int i = 0; i < 1000; ++i)
            tech_collect_dump("%s\n", text.c_str());
        EXPECT_EQ(ts::test::file_size(numbered_file(1)), 100000);
        tech_collect_dump("dropped\n");
        EXPECT_EQ(g_tech_exper_collect.file_seq, 1);
        EXPECT_FALSE(exists(numbered_file(2)));
        EXPECT_NE(log_text().find("dir available left "), std::string::npos);

        ASSERT_EQ(::unlink("/tmp/exper_collect/fill"), 0);
        tech_collect_dump("back\n");
        EXPECT_EQ(read_file(numbered_file(2)).value_or("missing"), "back\n");
    });
}

}  // namespace
