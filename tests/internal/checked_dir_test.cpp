// The checked walk below a shared root: what another user can place on the
// way (links, directories of their own, directories open to everyone, FIFOs)
// is refused, and what we make is never writable by others.
#include "internal/checked_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "test_files.h"

namespace {

constexpr uid_t kNobody = 65534;

class CheckedDir : public ::testing::Test {
protected:
    std::string root() const { return dir_.path(); }
    std::string at(const std::string &rel) const { return dir_ / rel; }
    // lstat reports a link itself instead of its target. On failure the expectation is recorded
    // and the zeroed mode, 0, is returned, so the caller's comparison fails too.
    static mode_t mode_of(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    ts::test::TempDir dir_;
};

TEST_F(CheckedDir, MakesMissingDirectoriesNeverWritableByOthersWhateverTheUmask)
{
    // With the umask at 0 nothing hides a mode that is too wide; under 022, a mkdir with 0777
    // would also end up as 0755. The old mask is put back before the assertion can leave the test.
    mode_t old = ::umask(0);
    // The doubled slash is deliberate: the empty component between the two must be skipped,
    // leaving three directories to make.
    ts::unique_fd fd = ts::open_checked_dir(root().c_str(), "mng/tech_support//dev_intell", true);
    ::umask(old);
    ASSERT_TRUE(fd) << std::strerror(errno);
    for (const char *rel : {"mng", "mng/tech_support", "mng/tech_support/dev_intell"})
        EXPECT_EQ(mode_of(at(rel)) & 07777, 0755u) << rel;
}

TEST_F(CheckedDir, WithoutCreateAMissingDirectoryIsNotMade)
{
    ts::dir_refusal why;
    EXPECT_FALSE(ts::open_checked_dir(root().c_str(), "mng", false, &why));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why.kind, ts::dir_refusal_kind::none);
    EXPECT_FALSE(ts::test::exists(at("mng")));
}

TEST_F(CheckedDir, ALinkOnTheWayIsRefusedAndNothingIsMadeThroughIt)
{
    ts::test::TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), at("mng").c_str()), 0);
    ts::dir_refusal why;
    EXPECT_FALSE(ts::open_checked_dir(root().c_str(), "mng/tech_support", true, &why));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(why.kind, ts::dir_refusal_kind::not_directory);
    EXPECT_EQ(why.below_len, 3u);
    EXPECT_FALSE(ts::test::exists(elsewhere / "tech_support"));
}

TEST_F(CheckedDir, AFileWhereADirectoryBelongsIsRefused)
{
    ASSERT_TRUE(ts::test::write_file(at("mng"), "x"));
    ts::dir_refusal why;
    EXPECT_FALSE(ts::open_checked_dir(root().c_str(), "mng/tech_support", true, &why));
    EXPECT_EQ(why.kind, ts::dir_refusal_kind::not_directory);
}

// Ownership and modes: each case lays "mng" as another user or with other
// bits, and says whether the walk may go through it.
struct OwnerCase {
    const char *name;
    uid_t owner;
    mode_t mode;
    // The kind expected from the walk; none means that the directory is accepted.
    ts::dir_refusal_kind refusal;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const OwnerCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckedDirOwner : public CheckedDir, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(CheckedDirOwner, DirectoryIsTakenOnlyWhenNoOtherUserCanChangeIt)
{
    const OwnerCase &c = GetParam();
    if (c.owner != ::geteuid() && ::geteuid() != 0)
        GTEST_SKIP() << "laying a directory of another user needs root";
    ASSERT_EQ(::mkdir(at("mng").c_str(), 0700), 0);
    ASSERT_EQ(::chown(at("mng").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(at("mng").c_str(), c.mode), 0);
    ts::dir_refusal why;
    ts::unique_fd fd = ts::open_checked_dir(root().c_str(), "mng/tech_support", true, &why);
    EXPECT_EQ(why.kind, c.refusal);
    if (c.refusal == ts::dir_refusal_kind::none) {
        EXPECT_TRUE(fd);
        EXPECT_TRUE(ts::test::exists(at("mng/tech_support")));
    } else {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(why.below_len, 3u);
        EXPECT_EQ(why.owner, c.owner);
        EXPECT_FALSE(ts::test::exists(at("mng/tech_support")));
    }
}

// root_open and root_sticky_open differ only in the sticky bit. With it, others may add entries
// but cannot rename or remove those of someone else, so the walk accepts it. The bit does not help
// under a foreign owner, who can still replace any entry. Each case name also becomes the test's
// suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedDirOwner,
    ::testing::Values(
        OwnerCase{"ours", ::geteuid(), 0755, ts::dir_refusal_kind::none},
        OwnerCase{"ours_private", ::geteuid(), 0700, ts::dir_refusal_kind::none},
        OwnerCase{"root_sticky_open", 0, 01777, ts::dir_refusal_kind::none},
        OwnerCase{"root_open", 0, 0777, ts::dir_refusal_kind::open_to_others},
        OwnerCase{"root_group_writable", 0, 0775, ts::dir_refusal_kind::open_to_others},
        OwnerCase{"another_user", kNobody, 0755, ts::dir_refusal_kind::foreign_owner},
        OwnerCase{"another_user_sticky", kNobody, 01777, ts::dir_refusal_kind::foreign_owner}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(CheckedDir, TheRootItselfMustBeTrustedToo)
{
    // The root is held to the same rule as the directories below it. Its refusal reports a
    // below_len of 0, as no component had been entered, and adding the sticky bit is enough for
    // acceptance.
    ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
    ts::dir_refusal why;
    EXPECT_FALSE(ts::open_checked_dir(root().c_str(), "mng", true, &why));
    EXPECT_EQ(why.kind, ts::dir_refusal_kind::open_to_others);
    EXPECT_EQ(why.below_len, 0u);
    ASSERT_EQ(::chmod(root().c_str(), 01777), 0);
    EXPECT_TRUE(ts::open_checked_dir(root().c_str(), "mng", true));
}

TEST_F(CheckedDir, DotsAndOverlongNamesAreRefused)
{
    // The dots are refused at either end of the path, and the last name is one character over the
    // limit. All three give EINVAL, so an overlong name does not surface as the kernel's
    // ENAMETOOLONG.
    for (const std::string &below :
         {std::string("mng/.."), std::string("./mng"), std::string(NAME_MAX + 1, 'a')}) {
        EXPECT_FALSE(ts::open_checked_dir(root().c_str(), below, true)) << below;
        EXPECT_EQ(errno, EINVAL) << below;
    }
}

TEST_F(CheckedDir, FilesOpenOnlyAsRegularFilesNeverThroughALinkNorBlockingOnAFifo)
{
    ts::unique_fd dir = ts::open_checked_dir(root().c_str(), "", false);
    ASSERT_TRUE(dir);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(ts::test::write_file(at("victim"), "keep"));
    ASSERT_EQ(::symlink(at("victim").c_str(), at("link").c_str()), 0);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ts::open_checked_file(dir.get(), "fifo", O_WRONLY | O_CREAT | O_APPEND, 0644), -1);
    EXPECT_EQ(errno, ENXIO);  // no reader: refused at once
    EXPECT_EQ(ts::open_checked_file(dir.get(), "fifo", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    EXPECT_EQ(ts::open_checked_file(dir.get(), "link", O_WRONLY | O_TRUNC, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ts::test::read_file(at("victim")), "keep");
}

TEST_F(CheckedDir, NewFilesAreNeverExecutableAndKeepTheFlagsAskedFor)
{
    ts::unique_fd dir = ts::open_checked_dir(root().c_str(), "", false);
    ASSERT_TRUE(dir);
    mode_t old = ::umask(0);
    // With no umask in play, the requested 0777 must come out as 0644, without execute bits or
    // write access for others. The 0600 of the second file is already narrower and must not be
    // widened.
    ts::unique_fd plain(ts::open_checked_file(dir.get(), "plain", O_WRONLY | O_CREAT, 0777));
    ts::unique_fd quick(
        ts::open_checked_file(dir.get(), "quick", O_WRONLY | O_CREAT | O_NONBLOCK, 0600));
    ::umask(old);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(quick);
    EXPECT_EQ(mode_of(at("plain")) & 07777, 0644u);
    EXPECT_EQ(mode_of(at("quick")) & 07777, 0600u);
    // O_NONBLOCK may remain on the descriptor only if the caller asked for it, whatever the open
    // itself used to avoid waiting on a FIFO.
    EXPECT_EQ(::fcntl(plain.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(quick.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
