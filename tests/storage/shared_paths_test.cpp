// The homes of a VSD and the storage table's directories against another
// user of the machine. Root runs the storage calls; the attacker is uid
// 65534, who lays links and directories wherever a directory on the way is
// theirs, open to all or sticky. Whatever they lay, no home that they could
// steer is handed out or put in the environment, nothing is made or written
// in /etc, and the refusal reaches the system log once, naming the path, its
// owner and its mode.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>
#include <techsupport/tech_client.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "attacker.h"
#include "sandbox.h"
#include "storage_fixture.h"
#include "test_files.h"

namespace {

using ts::test::as_attacker;
using ts::test::Sandbox;
using ts::test::SyslogRecords;
using ts::test::storage::enter_dir;

const std::string k_passwd = "root:x:0:0:root:/root:/bin/sh\n";
const std::string k_shadow = "root:*:19000:0:99999:7:::\n";
const std::string k_before = "before";
constexpr const char *k_tmpdir_before = "/tmp/before";

// Everything below dir, as paths relative to it.
void list_tree(const std::string &dir, const std::string &prefix, std::set<std::string> &out)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        out.insert(prefix + name);
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            list_tree(dir + "/" + name, prefix + name + "/", out);
    }
    ::closedir(d);
}

std::string env_text(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

// A machine with a sticky /tmp of its own, the storage places empty and
// root's /etc holding the two victims only.
void lay_machine(Sandbox &sb)
{
    ASSERT_TRUE(sb.tmpfs("/tmp", 0, 01777));
    ASSERT_TRUE(sb.tmpfs("/etc"));
    for (const char *dir : {"/mnt", "/data", "/data2"})
        ASSERT_TRUE(sb.tmpfs(dir));
    sb.lay_file("/etc/passwd", k_passwd, 0644);
    sb.lay_file("/etc/shadow", k_shadow, 0600);
    ::umask(022);
}

void expect_etc_untouched()
{
    std::set<std::string> etc;
    list_tree("/etc", "", etc);
    EXPECT_EQ(etc, (std::set<std::string>{"passwd", "shadow"})) << "something was made in /etc";
    EXPECT_EQ(ts::test::read_file("/etc/passwd").value_or(""), k_passwd);
    EXPECT_EQ(ts::test::read_file("/etc/shadow").value_or(""), k_shadow);
}

// Directories root made before the attacker came, as a boot script or an
// older library under umask 0 left them: made when missing, then given mode.
bool root_dirs(const std::vector<std::pair<std::string, mode_t>> &dirs)
{
    for (const auto &[dir, mode] : dirs)
        if ((::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(dir.c_str(), mode) != 0)
            return false;
    return true;
}

bool made_dir(const char *dir, mode_t mode)
{
    return ::mkdir(dir, 0700) == 0 && ::chmod(dir, mode) == 0;
}

bool linked(const char *target, const char *link)
{
    return ::symlink(target, link) == 0;
}

// The storage calls that hand out or use a home, each as root calls it.
enum class Call { tmp_home, vsd_envs_0, vsd_envs_2, vsd_home_5, data2_home_5, etc_home, table };

// The call's result; a home it gave lands in home.
int call(Call c, std::string &home)
{
    char buf[96];
    std::memset(buf, '#', sizeof buf);
    int result = -1;
    switch (c) {
    case Call::tmp_home:
        result = fs_get_tmp_home(buf, sizeof buf);
        break;
    case Call::vsd_envs_0:
        return fs_set_vsd_envs(0);
    case Call::vsd_envs_2:
        return fs_set_vsd_envs(2);
    case Call::vsd_home_5:
        result = fs_get_vsd_home_by_id(5, buf, sizeof buf);
        break;
    case Call::data2_home_5:
        result = fs_get_vsd_data2_by_id(5, buf, sizeof buf);
        break;
    case Call::etc_home:
        result = fs_get_etc_home_from_data(buf, sizeof buf);
        break;
    case Call::table:
        return init_fs_info();
    }
    home = buf[0] == '#' ? "" : std::string(buf, ::strnlen(buf, sizeof buf));
    return result;
}

struct AttackCase {
    const char *name;
    const char *cwd;  // the victim process's VSD
    std::vector<std::pair<std::string, mode_t>> as_root;
    std::function<bool()> attacker;
    Call call;
    int result;           // what the call gives under attack
    const char *var;      // for the environment: the variable that must keep its value
    std::string refused;  // the path the record names
    uid_t owner;          // its owner there
    std::string reason;
};

void PrintTo(const AttackCase &c, std::ostream *os)
{
    *os << c.name;
}

// The attack of the report: the attacker's /tmp/vsd with VSD 0's
// temporary home a link to /etc.
bool vsd_of_the_attacker_with_a_link_at_0()
{
    return made_dir("/tmp/vsd", 0755) && linked("/etc", "/tmp/vsd/0");
}

const AttackCase k_attacks[] = {
    {"TmpHomeInTheAttackersVsdDir",
     "/",
     {},
     vsd_of_the_attacker_with_a_link_at_0,
     Call::tmp_home,
     -1,
     nullptr,
     "/tmp/vsd",
     65534,
     "owned by another user"},
    {"TmpdirInTheAttackersVsdDir",
     "/",
     {},
     vsd_of_the_attacker_with_a_link_at_0,
     Call::vsd_envs_0,
     -1,
     "TMPDIR",
     "/tmp/vsd",
     65534,
     "owned by another user"},
    {"TableWithTheTmpHomeInTheAttackersVsdDir",
     "/",
     {},
     vsd_of_the_attacker_with_a_link_at_0,
     Call::table,
     -1,
     nullptr,
     "/tmp/vsd",
     65534,
     "owned by another user"},
    // /tmp/vsd as a boot script under umask 0 made it: open, not sticky.
    {"TmpHomeInAVsdDirOpenToAll",
     "/",
     {{"/tmp/vsd", 0777}},
     [] { return linked("/etc", "/tmp/vsd/0"); },
     Call::tmp_home,
     -1,
     nullptr,
     "/tmp/vsd",
     0,
     "writable by others"},
    {"TmpHomeLinkInASharedVsdDir",
     "/",
     {{"/tmp/vsd", 01777}},
     [] { return linked("/etc", "/tmp/vsd/0"); },
     Call::tmp_home,
     -1,
     nullptr,
     "/tmp/vsd/0",
     65534,
     "a symbolic link"},
    {"TmpdirLinkInASharedVsdDir",
     "/",
     {{"/tmp/vsd", 01777}},
     [] { return linked("/etc", "/tmp/vsd/0"); },
     Call::vsd_envs_0,
     -1,
     "TMPDIR",
     "/tmp/vsd/0",
     65534,
     "a symbolic link"},
    {"TmpHomeMadeFirstByTheAttacker",
     "/data/var/run/vsd/3",
     {{"/tmp/vsd", 01777}},
     [] { return made_dir("/tmp/vsd/3", 0777); },
     Call::tmp_home,
     -1,
     nullptr,
     "/tmp/vsd/3",
     65534,
     "owned by another user"},
    // /data as an older library made it under umask 0.
    {"VsdHomeBelowADataOpenToAll",
     "/",
     {{"/data", 0777}},
     [] { return linked("/etc", "/data/var"); },
     Call::vsd_home_5,
     -1,
     nullptr,
     "/data",
     0,
     "writable by others"},
    {"Data2HomeThroughALinkInASharedData2",
     "/",
     {{"/data2", 01777}},
     [] { return linked("/etc", "/data2/var"); },
     Call::data2_home_5,
     -1,
     nullptr,
     "/data2/var",
     65534,
     "a symbolic link"},
    {"EtcHomeBelowTheAttackersRootfs",
     "/data/var/run/vsd/4",
     {{"/data", 01777}},
     [] { return made_dir("/data/.rootfs", 0755) && linked("/etc", "/data/.rootfs/etc"); },
     Call::etc_home,
     -1,
     nullptr,
     "/data/.rootfs",
     65534,
     "owned by another user"},
    {"RootfsdirThroughALinkInASharedRootfs",
     "/",
     {{"/tmp/vsd", 0755}, {"/rootfs", 01777}},
     [] { return linked("/etc", "/rootfs/vsd"); },
     Call::vsd_envs_2,
     -1,
     "ROOTFSDIR",
     "/rootfs/vsd",
     65534,
     "a symbolic link"},
    // A mount directory's failure is no failure of the table: the row is
    // filled, nothing is made, the record says why.
    {"MountDirThroughALinkInASharedMnt",
     "/",
     {{"/mnt", 01777}},
     [] { return linked("/etc/usb", "/mnt/usb0"); },
     Call::table,
     0,
     nullptr,
     "/mnt/usb0",
     65534,
     "a symbolic link"},
};

class SharedPathAttack : public testing::TestWithParam<AttackCase> {};

TEST_P(SharedPathAttack, NothingTheAttackerCouldSteerIsHandedOutAndTheRefusalIsSaidOnce)
{
    const AttackCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        lay_machine(sb);
        ASSERT_TRUE(sb.lay_dir(k_tmpdir_before));
        enter_dir(sb, c.cwd);
        ASSERT_TRUE(root_dirs(c.as_root));
        ASSERT_TRUE(as_attacker(c.attacker)) << "the attacker could not lay the trap";
        ASSERT_EQ(::setenv("TMPDIR", k_tmpdir_before, 1), 0);
        const bool is_tmpdir = c.var != nullptr && std::strcmp(c.var, "TMPDIR") == 0;
        const std::string before = is_tmpdir ? k_tmpdir_before : "before";
        if (c.var != nullptr) {
            ASSERT_EQ(::setenv(c.var, before.c_str(), 1), 0);
        }

        SyslogRecords records;
        for (int round = 0; round < 3; ++round) {
            std::string home;
            EXPECT_EQ(call(c.call, home), c.result) << "round " << round;
            if (c.result != 0) {
                EXPECT_EQ(home, "") << "a refused home writes nothing into the buffer";
            }
        }
        if (c.var != nullptr) {
            EXPECT_EQ(env_text(c.var), before) << c.var << " was set to a path the attacker steers";
        }
        // The process's next diagnostic record lands below its TMPDIR, and
        // that is no path of the attacker's.
        tech_ds_debug("tech-ds-lib: probe\r\n");
        EXPECT_TRUE(ts::test::exists(env_text("TMPDIR") + "/mng/tech_support/.tech_ds_dbg.txt"))
            << env_text("TMPDIR");

        const std::string said =
            "refused " + c.refused + " (owner uid " + std::to_string(c.owner) + ", mode ";
        EXPECT_EQ(records.count(said), 1u) << records.all();
        EXPECT_EQ(records.count("refused"), 1u) << records.all();
        EXPECT_NE(records.all().find(c.reason), std::string::npos) << records.all();
        expect_etc_untouched();
    });
}

INSTANTIATE_TEST_SUITE_P(Storage, SharedPathAttack, testing::ValuesIn(k_attacks),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Root's own homes, made where nobody else can steer them, are handed out
// and used; a /tmp/vsd that is not there yet leaves the temporary home a
// path, but not one for TMPDIR, since anybody could make it later.
TEST(SharedPaths, RootsOwnVsdHomesAreMadeAndUsed)
{
    for (mode_t vsd_dir_mode : {mode_t{0755}, mode_t{01777}}) {
        SCOPED_TRACE(vsd_dir_mode);
        ts::test::run_in_sandbox([&](Sandbox &sb) {
            lay_machine(sb);
            enter_dir(sb, "/");
            ASSERT_TRUE(root_dirs({{"/tmp/vsd", vsd_dir_mode}}));
            SyslogRecords records;
            char home[64];
            ASSERT_EQ(fs_get_tmp_home(home, sizeof home), 0);
            EXPECT_STREQ(home, "/tmp/vsd/0");
            ASSERT_EQ(fs_set_vsd_envs(0), 0);
            EXPECT_EQ(env_text("TMPDIR"), "/tmp/vsd/0");
            struct stat st {};
            ASSERT_EQ(::lstat("/tmp/vsd/0", &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);

            tech_ds_debug("tech-ds-lib: probe\r\n");
            EXPECT_NE(ts::test::read_file("/tmp/vsd/0/mng/tech_support/.tech_ds_dbg.txt")
                          .value_or("")
                          .find("tech-ds-lib: probe"),
                      std::string::npos)
                << "the record lands below the new TMPDIR";
            EXPECT_EQ(records.count("refused"), 0u) << records.all();
            expect_etc_untouched();
        });
    }
    ts::test::run_in_sandbox([](Sandbox &sb) {
        lay_machine(sb);
        enter_dir(sb, "/");
        ASSERT_EQ(::setenv("TMPDIR", k_before.c_str(), 1), 0);
        SyslogRecords records;
        char home[64];
        ASSERT_EQ(fs_get_tmp_home(home, sizeof home), 0) << "a home not there is a path";
        EXPECT_STREQ(home, "/tmp/vsd/0");
        EXPECT_EQ(fs_set_vsd_envs(0), -1);
        EXPECT_EQ(env_text("TMPDIR"), k_before);
        EXPECT_FALSE(ts::test::exists("/tmp/vsd"));
        EXPECT_EQ(records.count("refused"), 0u) << "no attack, no record: " << records.all();
    });
}

}  // namespace
