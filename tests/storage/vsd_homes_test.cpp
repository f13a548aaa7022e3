// The VSD id, the home directories of a VSD with their length rules, and
// the VSD environment.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sandbox.h"
#include "storage_fixture.h"
#include "test_files.h"

namespace {

using ts::test::Sandbox;
using ts::test::storage::enter_dir;
using ts::test::storage::lay_clean_device;

// A missing path and a plain file both give false, which the tests below rely on.
bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// fs_get_vsdid reads the last part of the working directory as a decimal number: leading blanks
// and a sign are accepted, reading stops at the first other character, and values beyond int are
// held at INT_MAX or INT_MIN. So "  12abc" gives 12 and "admin" gives 0. fs_in_vsd0 does not
// follow that number: "admin" has id 0 but is not in VSD 0, while "/" is.
TEST(VsdId, ToldByTheWorkingDirectory)
{
    ts::test::TempDir scratch;
    struct Case {
        std::string cwd;
        int vsdid;
        int in_vsd0;
    };
    const Case cases[] = {
        {"/", 0, 1},
        {scratch / "3", 3, 0},
        {scratch / "admin", 0, 0},
        {scratch / "  12abc", 12, 0},
        {scratch / "+5", 5, 0},
        {scratch / "-3", -3, 0},
        {scratch / "99999999999", INT_MAX, 0},
        {scratch / "-99999999999", INT_MIN, 0},
    };
    for (const Case &c : cases) {
        // The working directory belongs to the whole process, so each case changes it in a child
        // and leaves the test program's own alone.
        ts::test::run_in_child([&] {
            ASSERT_TRUE(c.cwd == "/" || ::mkdir(c.cwd.c_str(), 0755) == 0) << c.cwd;
            ASSERT_EQ(::chdir(c.cwd.c_str()), 0) << c.cwd;
            EXPECT_EQ(fs_get_vsdid(), c.vsdid) << c.cwd;
            EXPECT_EQ(fs_in_vsd0(), c.in_vsd0) << c.cwd;
        });
    }
    ts::test::run_in_child([&] {
        const std::string gone = scratch / "7";
        ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(gone.c_str()), 0);
        ASSERT_EQ(::rmdir(gone.c_str()), 0);
        EXPECT_EQ(fs_get_vsdid(), 0) << "a working directory that is gone is VSD 0";
        // The two calls differ here: the id falls back to 0, while fs_in_vsd0 answers -1, neither
        // yes nor no.
        EXPECT_EQ(fs_in_vsd0(), -1);
    });
}

// One home operation as the table calls it.
using home_op = int (*)(char *buf, int len);

// One call and what it must give. The length is the size told to the operation, not the size of
// the real buffer, so a short one can be tried without risk to the memory behind it.
struct HomeCase {
    const char *name;
    const char *cwd;  // the VSD comes from here
    home_op op;
    int len;
    const char *path;  // nullptr: refused
};

// A by-id operation with its VSD fixed, as a home operation.
template <int (*ById)(int, char *, int), int Id>
int by_id(char *b, int l)
{
    // Function and id are both template arguments, so each instance is a plain function without
    // state and converts to home_op.
    return ById(Id, b, l);
}
constexpr home_op vsd_home_5 = by_id<fs_get_vsd_home_by_id, 5>;
constexpr home_op vsd_home_100 = by_id<fs_get_vsd_home_by_id, 100>;
constexpr home_op vsd_home_0 = by_id<fs_get_vsd_home_by_id, 0>;
constexpr home_op vsd_home_neg = by_id<fs_get_vsd_home_by_id, -1>;
constexpr home_op data2_5 = by_id<fs_get_vsd_data2_by_id, 5>;
constexpr home_op data2_100 = by_id<fs_get_vsd_data2_by_id, 100>;
constexpr home_op data2_0 = by_id<fs_get_vsd_data2_by_id, 0>;
constexpr home_op data2_neg = by_id<fs_get_vsd_data2_by_id, -1>;

constexpr const char *k_vsd0 = "/";
constexpr const char *k_vsd4 = "/data/var/run/vsd/4";
constexpr const char *k_vsd123 = "/data/var/run/vsd/123";
constexpr const char *k_vsd_neg = "/data/var/run/vsd/-2";

// Where a name comes with two neighbouring lengths, the smaller is refused and the larger
// accepted. "/data" needs 6 bytes, its 5 characters and the terminator. A one-digit id needs one
// byte more than its text: "/data/var/run/vsd/5" has 19 characters, yet 20 is refused and 21
// accepted, while id 100 needs 22 for its 21 characters. Below /data/.rootfs, VSD 4 has the base
// "/data/.rootfs/etc/vsd/" of 22 characters, so it needs 25.
const HomeCase k_home_cases[] = {
    {"data_home", k_vsd0, fs_get_data_home, 5, nullptr},
    {"data_home", k_vsd0, fs_get_data_home, 6, "/data"},
    {"vsd_home_by_id_0", k_vsd0, vsd_home_0, 1, nullptr},
    {"vsd_home_by_id_0", k_vsd0, vsd_home_0, 2, "/"},
    {"vsd_home_by_id_5", k_vsd0, vsd_home_5, 20, nullptr},
    {"vsd_home_by_id_5", k_vsd0, vsd_home_5, 21, "/data/var/run/vsd/5"},
    {"vsd_home_by_id_100", k_vsd0, vsd_home_100, 21, nullptr},
    {"vsd_home_by_id_100", k_vsd0, vsd_home_100, 22, "/data/var/run/vsd/100"},
    {"vsd_home_by_id_negative", k_vsd0, vsd_home_neg, 64, nullptr},
    {"vsd_data2_by_id_0", k_vsd0, data2_0, 6, nullptr},
    {"vsd_data2_by_id_0", k_vsd0, data2_0, 7, "/data2"},
    {"vsd_data2_by_id_5", k_vsd0, data2_5, 21, nullptr},
    {"vsd_data2_by_id_5", k_vsd0, data2_5, 22, "/data2/var/run/vsd/5"},
    {"vsd_data2_by_id_100", k_vsd0, data2_100, 22, nullptr},
    {"vsd_data2_by_id_100", k_vsd0, data2_100, 23, "/data2/var/run/vsd/100"},
    {"vsd_data2_by_id_negative", k_vsd0, data2_neg, 64, nullptr},
    {"flash_home_vsd0", k_vsd0, fs_get_flash_home, 5, nullptr},
    {"flash_home_vsd0", k_vsd0, fs_get_flash_home, 6, "/data"},
    {"flash_home_vsd4", k_vsd4, fs_get_flash_home, 20, nullptr},
    {"flash_home_vsd4", k_vsd4, fs_get_flash_home, 21, "/data/var/run/vsd/4"},
    {"flash_home_negative_vsd", k_vsd_neg, fs_get_flash_home, 64, nullptr},
    {"tmp_home_vsd0", k_vsd0, fs_get_tmp_home, 11, nullptr},
    {"tmp_home_vsd0", k_vsd0, fs_get_tmp_home, 12, "/tmp/vsd/0"},
    {"tmp_home_vsd123", k_vsd123, fs_get_tmp_home, 12, nullptr},
    {"tmp_home_vsd123", k_vsd123, fs_get_tmp_home, 13, "/tmp/vsd/123"},
    {"tmp_home_negative_vsd", k_vsd_neg, fs_get_tmp_home, 64, nullptr},
    {"vsd_home_vsd0", k_vsd0, fs_get_vsd_home, 2, "/"},
    {"vsd_home_vsd4", k_vsd4, fs_get_vsd_home, 20, nullptr},
    {"vsd_home_vsd4", k_vsd4, fs_get_vsd_home, 21, "/data/var/run/vsd/4"},
    {"vsd_home_negative_vsd", k_vsd_neg, fs_get_vsd_home, 64, nullptr},
    {"rootfs_home", k_vsd4, fs_get_rootfs_home, 7, nullptr},
    {"rootfs_home", k_vsd4, fs_get_rootfs_home, 8, "/rootfs"},
    // The homes below /data/.rootfs need the base's length plus 3.
    {"etc_home_vsd0", k_vsd0, fs_get_etc_home_from_data, 20, nullptr},
    {"etc_home_vsd0", k_vsd0, fs_get_etc_home_from_data, 21, "/data/.rootfs/etc/"},
    {"etc_home_vsd4", k_vsd4, fs_get_etc_home_from_data, 24, nullptr},
    {"etc_home_vsd4", k_vsd4, fs_get_etc_home_from_data, 25, "/data/.rootfs/etc/vsd/4"},
    {"etc_home_vsd123", k_vsd123, fs_get_etc_home_from_data, 25, nullptr},
    {"etc_home_vsd123", k_vsd123, fs_get_etc_home_from_data, 26, "/data/.rootfs/etc/vsd/123"},
    {"etc_home_negative_vsd", k_vsd_neg, fs_get_etc_home_from_data, 64, nullptr},
    {"var_home_vsd0", k_vsd0, fs_get_var_home_from_data, 20, nullptr},
    {"var_home_vsd0", k_vsd0, fs_get_var_home_from_data, 21, "/data/.rootfs/var/"},
    {"var_home_vsd4", k_vsd4, fs_get_var_home_from_data, 25, "/data/.rootfs/var/vsd/4"},
    {"kxcfg_home_vsd0", k_vsd0, fs_get_kxcfg_home_from_data, 23, nullptr},
    {"kxcfg_home_vsd0", k_vsd0, fs_get_kxcfg_home_from_data, 24, "/data/.rootfs/kx_cfg/"},
    {"kxcfg_home_vsd4", k_vsd4, fs_get_kxcfg_home_from_data, 27, nullptr},
    {"kxcfg_home_vsd4", k_vsd4, fs_get_kxcfg_home_from_data, 28, "/data/.rootfs/kx_cfg/vsd/4"},
};

void PrintTo(const HomeCase &c, std::ostream *os)
{
    *os << c.name << " len " << c.len;
}

class Homes : public testing::TestWithParam<HomeCase> {};

// A refused home writes nothing; a given one writes its path and no byte
// past len, exists afterwards, and leaves errno as it was.
TEST_P(Homes, LengthRulesAndDirectories)
{
    const HomeCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        lay_clean_device(sb);
        // The by-id homes are created one level deep, so these parents must be there for the
        // is_dir check at the end to hold.
        for (const char *parent : {"/data/var/run/vsd", "/data2/var/run/vsd"})
            ASSERT_TRUE(sb.lay_dir(parent));
        enter_dir(sb, c.cwd);
        char buf[96];
        // The fill shows which bytes a call wrote. The buffer is larger than every accepted length
        // in the table, so there are bytes past len to look at.
        std::memset(buf, '#', sizeof buf);
        // An errno value that file calls do not normally set, so a change would show after a
        // success and a refusal alike.
        errno = EL3HLT;
        const int result = c.op(buf, c.len);
        EXPECT_EQ(errno, EL3HLT) << "errno is kept";
        if (c.path == nullptr) {
            EXPECT_EQ(result, -1);
            for (char ch : buf)
                ASSERT_EQ(ch, '#') << "a refused home writes nothing";
            return;
        }
        ASSERT_EQ(result, 0);
        EXPECT_STREQ(buf, c.path);
        for (std::size_t i = static_cast<std::size_t>(c.len); i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "byte " << i << " is past len";
        EXPECT_TRUE(is_dir(c.path)) << c.path;
        // A null buffer is refused even with a length that has just been accepted.
        EXPECT_EQ(c.op(nullptr, c.len), -1) << "a missing buffer";
    });
}

// Names repeat in the table, so the length is added to keep each test name unique, as in
// data_home_len_5 and data_home_len_6.
INSTANTIATE_TEST_SUITE_P(Vsd, Homes, testing::ValuesIn(k_home_cases), [](const auto &param_info) {
    return std::string(param_info.param.name) + "_len_" + std::to_string(param_info.param.len);
});

// On a clean device /data is empty, so the parent of home 9 is missing and the directory cannot be
// made. The result is still 0: it says that the path was written, not that the directory exists.
// Once the parent is there, a second call makes it.
TEST(Homes, OneLevelHomesNeedTheirParentAndKeepErrno)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/");
        char buf[64];
        errno = 0;
        EXPECT_EQ(fs_get_vsd_home_by_id(9, buf, sizeof buf), 0) << "written even when not made";
        EXPECT_EQ(errno, 0) << "the failed creation leaves errno";
        EXPECT_STREQ(buf, "/data/var/run/vsd/9");
        EXPECT_FALSE(ts::test::exists("/data/var/run/vsd/9"));

        ASSERT_TRUE(sb.lay_dir("/data/var/run/vsd"));
        EXPECT_EQ(fs_get_vsd_home_by_id(9, buf, sizeof buf), 0);
        EXPECT_TRUE(is_dir("/data/var/run/vsd/9"));
    });
}

// Unlike the by-id homes, these get their missing parents as well, here .rootfs, kx_cfg and vsd in
// one call.
TEST(Homes, RootfsHomesAreMadeWithTheirParentsOnlyWhenMissing)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/data/var/run/vsd/4");
        char buf[64];
        errno = 0;
        ASSERT_EQ(fs_get_kxcfg_home_from_data(buf, sizeof buf), 0);
        EXPECT_EQ(errno, 0);
        EXPECT_STREQ(buf, "/data/.rootfs/kx_cfg/vsd/4");
        EXPECT_TRUE(is_dir("/data/.rootfs/kx_cfg/vsd/4"));

        // An existing home is given back as it is, even a file.
        sb.lay_file("/data/.rootfs/var/vsd/4", "not a directory\n");
        ASSERT_EQ(fs_get_var_home_from_data(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "/data/.rootfs/var/vsd/4");
        EXPECT_FALSE(is_dir("/data/.rootfs/var/vsd/4"));

        // A home that cannot be made is still given back.
        sb.lay_file("/data/.rootfs/etc", "blocks the etc tree\n");
        errno = 0;
        // The plain file at etc keeps vsd and 4 from being made, yet the call returns 0. A caller
        // that needs the directory has to check for it.
        ASSERT_EQ(fs_get_etc_home_from_data(buf, sizeof buf), 0);
        EXPECT_EQ(errno, 0) << "the failed creation leaves errno";
        EXPECT_STREQ(buf, "/data/.rootfs/etc/vsd/4");
        EXPECT_FALSE(ts::test::exists("/data/.rootfs/etc/vsd"));
    });
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_clean_device(sb);
        enter_dir(sb, "/");
        char buf[64];
        // VSD 0 has no numbered part: its home is the directory at the top of the tree,
        // /data/.rootfs/etc/.
        ASSERT_EQ(fs_get_etc_home_from_data(buf, sizeof buf), 0);
        EXPECT_TRUE(is_dir("/data/.rootfs/etc"));
    });
}

// Returns a string, so EXPECT_EQ compares text and not addresses. The fallback "-" equals no
// expected value, so an unset variable fails its check.
std::string env_or(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// HOME and FLASHDIR get the same path. For VSD 0 that is "/", not the /data that fs_get_flash_home
// gives, while TMPDIR and ROOTFSDIR keep the number 0 in their paths.
TEST(VsdEnvironment, SetsTheSixVariablesInOrder)
{
    struct Case {
        int vsdid;
        const char *home, *tmpdir, *flash2, *rootfs, *id;
    };
    const Case cases[] = {
        {2, "/data/var/run/vsd/2", "/tmp/vsd/2", "/data2/var/run/vsd/2", "/rootfs/vsd/2", "2"},
        {0, "/", "/tmp/vsd/0", "/data2", "/rootfs/vsd/0", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vsdid);
        ts::test::run_in_sandbox([&](Sandbox &sb) {
            lay_clean_device(sb);
            // The directories named by the variables must exist at the end, so their parents are
            // laid first; /tmp/vsd already comes from lay_clean_device.
            for (const char *parent : {"/data/var/run/vsd", "/data2/var/run/vsd", "/rootfs/vsd"})
                ASSERT_TRUE(sb.lay_dir(parent));
            // The process's own VSD plays no part.
            enter_dir(sb, "/data/var/run/vsd/6");
            ASSERT_EQ(fs_set_vsd_envs(c.vsdid), 0);
            EXPECT_EQ(env_or("HOME", "-"), c.home);
            EXPECT_EQ(env_or("TMPDIR", "-"), c.tmpdir);
            EXPECT_EQ(env_or("FLASHDIR", "-"), c.home);
            EXPECT_EQ(env_or("FLASHDIR2", "-"), c.flash2);
            EXPECT_EQ(env_or("ROOTFSDIR", "-"), c.rootfs);
            EXPECT_EQ(env_or("VSDID", "-"), c.id);
            for (const char *dir : {c.home, c.tmpdir, c.flash2, c.rootfs})
                EXPECT_TRUE(is_dir(dir)) << dir;
        });
    }
}

// All six variables must keep their old value, so a refusal after some had been set would show.
// The child keeps the "before" values out of the test program's own environment.
TEST(VsdEnvironment, NegativeIdSetsNothing)
{
    ts::test::run_in_child([] {
        const char *names[] = {"HOME", "TMPDIR", "FLASHDIR", "FLASHDIR2", "ROOTFSDIR", "VSDID"};
        for (const char *name : names)
            ASSERT_EQ(::setenv(name, "before", 1), 0);
        EXPECT_EQ(fs_set_vsd_envs(-1), -1);
        for (const char *name : names)
            EXPECT_EQ(env_or(name, "-"), "before") << name;
    });
}

}  // namespace
