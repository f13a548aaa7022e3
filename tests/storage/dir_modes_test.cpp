// The modes of every directory the storage utilities make: never writable
// by group or others, whatever the process's umask (0755 at most, less the
// umask), so that a root process under umask 0 leaves nobody a way into
// /data, /data2, the homes or the mount directories.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.h"
#include "storage_fixture.h"
#include "test_files.h"

namespace {

using ts::test::Sandbox;
using ts::test::storage::enter_dir;

struct UmaskCase {
    const char *name;
    mode_t mask;
};

void PrintTo(const UmaskCase &c, std::ostream *os)
{
    *os << "umask " << c.name;
}

class StorageDirModes : public testing::TestWithParam<UmaskCase> {};

// Made by init_fs_info in VSD 0, the rootfs homes and the environment of
// VSD 2 (/data, /data2, /install and /rootfs are not there before: the
// sandbox's root is a copy of the host's).
const char *const k_made[] = {
    "/data",
    "/data2",
    "/install",
    "/mnt/sata0",
    "/mnt/sata1",
    "/mnt/usb0",
    "/mnt/usb1",
    "/mnt/sd0",
    "/mnt/storage",
    "/mnt/nfs",
    "/tmp/vsd/0",
    "/rootfs",
    "/data/.rootfs",
    "/data/.rootfs/etc",
    "/data/.rootfs/var",
    "/data/.rootfs/kx_cfg",
    "/data/var/run/vsd/2",
    "/data2/var/run/vsd/2",
    "/tmp/vsd/2",
    "/rootfs/vsd/2",
    "/data/.rootfs/etc/vsd",
    "/data/.rootfs/etc/vsd/2",
};

TEST_P(StorageDirModes, NothingMadeIsWritableByOthers)
{
    const UmaskCase &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/tmp", 0, 01777));
        ASSERT_TRUE(sb.tmpfs("/mnt"));
        ASSERT_TRUE(sb.lay_dir("/tmp/vsd"));
        for (const char *dir : {"/data", "/data2", "/install", "/rootfs"})
            ASSERT_FALSE(ts::test::exists(dir)) << dir << " is the host's";
        enter_dir(sb, "/");
        ::umask(c.mask);

        ASSERT_EQ(init_fs_info(), 0);
        char home[64];
        ASSERT_EQ(fs_get_rootfs_home(home, sizeof home), 0);
        ASSERT_EQ(fs_get_etc_home_from_data(home, sizeof home), 0);
        ASSERT_EQ(fs_get_var_home_from_data(home, sizeof home), 0);
        ASSERT_EQ(fs_get_kxcfg_home_from_data(home, sizeof home), 0);
        // The parents of the one-level homes of VSD 2, as the device lays
        // them.
        for (const char *parent : {"/data/var/run/vsd", "/data2/var/run/vsd", "/rootfs/vsd"})
            ASSERT_TRUE(sb.lay_dir(parent));
        ASSERT_EQ(fs_set_vsd_envs(2), 0);
        enter_dir(sb, "/data/var/run/vsd/2");
        ASSERT_EQ(fs_get_etc_home_from_data(home, sizeof home), 0);

        for (const char *dir : k_made) {
            struct stat st {};
            ASSERT_EQ(::lstat(dir, &st), 0) << dir << " was not made";
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(st.st_uid, 0u) << dir;
            EXPECT_EQ(st.st_mode & 07777, 0755u & ~c.mask) << dir;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Umask, StorageDirModes,
                         testing::Values(UmaskCase{"0", 0}, UmaskCase{"002", 002},
                                         UmaskCase{"022", 022}, UmaskCase{"077", 077}),
                         [](const auto &param_info) {
                             return std::string("umask_") + param_info.param.name;
                         });

}  // namespace
