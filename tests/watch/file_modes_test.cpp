// The modes of the files the watch rules and the main-version marker make:
// readable by all, writable by nobody else, whatever the process's umask
// (0644 at most, less the umask), so that a root process under umask 0
// leaves nobody a way to rewrite root's rules or the marker.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::read_file;
using ts::test::Sandbox;

struct UmaskCase {
    const char *name;
    mode_t mask;
};

void PrintTo(const UmaskCase &c, std::ostream *os)
{
    *os << "umask " << c.name;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class WatchFileModes : public testing::TestWithParam<UmaskCase> {};

TEST_P(WatchFileModes, NothingMadeIsWritableByOthers)
{
    const UmaskCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/tmp", 0, 01777));
        ASSERT_TRUE(sb.tmpfs("/etc"));
        sb.lay_file("/tmp/w/x.conf", "x\n");
        ::umask(c.mask);

        ASSERT_EQ(fsui_inotify_register("/tmp/w/x.conf", MODIFY, RESTART), 0);
        EXPECT_EQ(mode_of("/tmp/fs_rule.conf"), 0644u & ~c.mask);
        EXPECT_EQ(fsui_inotify_register("/tmp/w/x.conf", OPEN, IGNORE), -1)
            << "root's own rule is read back";

        ASSERT_EQ(inotify_change_mainver(), 0);
        EXPECT_EQ(mode_of("/etc/main_ver"), 0644u & ~c.mask);

        // A temporary file left 0666 by an earlier run whose rename failed
        // hands none of its bits on to the marker: a fresh one replaces it.
        sb.lay_file("/etc/main_ver.bak", "main_version: old", 0666);
        ASSERT_EQ(::chmod("/etc/main_ver.bak", 0666), 0);
        ASSERT_EQ(inotify_change_mainver(), 0);
        EXPECT_EQ(mode_of("/etc/main_ver"), 0644u & ~c.mask);
        EXPECT_EQ(read_file("/etc/main_ver").value_or(""), "main_version: xxxxxxxxxxx");
    });
}

INSTANTIATE_TEST_SUITE_P(Umask, WatchFileModes,
                         testing::Values(UmaskCase{"0", 0}, UmaskCase{"002", 002},
                                         UmaskCase{"022", 022}, UmaskCase{"077", 077}),
                         [](const auto &param_info) {
                             return std::string("umask_") + param_info.param.name;
                         });

}  // namespace
