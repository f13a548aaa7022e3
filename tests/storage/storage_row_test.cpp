// Filling one row of the storage table.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "storage/storage_table.h"
#include "test_files.h"

namespace {

using ts::storage::fs_info_array;
using ts::storage::init_fs_info_array;

// The prefix, mntp, type and flag fields hold 15, 31, 15 and 7 characters plus the terminator.
// Longer texts are cut, not refused, and the call still returns 0.
TEST(StorageRow, TextsAreCutToTheirFields)
{
    ts::test::TempDir scratch;
    const std::string dir = scratch / std::string(40, 'm');
    ASSERT_GT(dir.size(), 31u);
    const std::string name(20, 'p');
    EXPECT_EQ(init_fs_info_array(FS_LOCAL_NFS, dir.c_str(), name.c_str(), "a-long-type-name-here",
                                 "read-write"),
              0);
    const fs_info_t &row = fs_info_array[FS_LOCAL_NFS];
    EXPECT_EQ(std::string(row.prefix), std::string(15, 'p')) << "no room left for the \":\"";
    EXPECT_EQ(std::string(row.mntp), dir.substr(0, 31));
    EXPECT_EQ(std::string(row.type), "a-long-type-nam");
    EXPECT_EQ(std::string(row.flag), "read-wr");
    EXPECT_EQ(row.support, 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << "the whole directory is made, not the cut one";
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // The reference still names the same table row, so the new values show through it. The short
    // name leaves room and gets its colon.
    EXPECT_EQ(init_fs_info_array(FS_LOCAL_NFS, dir.c_str(), "nfs", "disk", "rw"), 0)
        << "an existing directory";
    EXPECT_EQ(std::string(row.prefix), "nfs:");
}

// Arguments are checked before anything is done: an index outside the table, or a null directory
// or name, gives -EINVAL with no directory made.
TEST(StorageRow, BadArgumentsTouchNoRow)
{
    ts::test::TempDir scratch;
    const std::string dir = scratch / "d";
    for (unsigned index : {unsigned{FS_NUM}, unsigned{FS_VIR_XMODEM}, ~0u})
        EXPECT_EQ(init_fs_info_array(index, dir.c_str(), "x", "disk", "rw"), -EINVAL) << index;
    EXPECT_EQ(init_fs_info_array(0, nullptr, "x", "disk", "rw"), -EINVAL);
    EXPECT_EQ(init_fs_info_array(0, dir.c_str(), nullptr, "disk", "rw"), -EINVAL);
    EXPECT_FALSE(ts::test::exists(dir));
    for (const fs_info_t &row : fs_info_array)
        EXPECT_EQ(row.prefix[0], '\0');

    // Only the last part of a path is created, so a missing parent gives -ENOENT. The row is
    // written before that, which lets start-up carry on with it.
    const std::string orphan = scratch / "missing/d";
    EXPECT_EQ(init_fs_info_array(3, orphan.c_str(), "sata1", "disk", "rw"), -ENOENT)
        << "one level only";
    EXPECT_EQ(std::string(fs_info_array[3].prefix), "sata1:") << "the row is filled all the same";
}

}  // namespace
