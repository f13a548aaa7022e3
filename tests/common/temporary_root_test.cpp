// The temporary root where a test cannot lay it in its own scratch space:
// the real /tmp when TMPDIR is unset, and a file system that runs full. In
// the device sandbox, so nothing reaches the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <cerrno>
#include <string>

#include "sandbox.h"
#include "test_files.h"

namespace {

// stat follows links, so a link to a directory counts as one; a missing path gives false.
bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TemporaryRoot, UnsetTmpdirMeansTmp)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        sb.remove("/tmp/mng/tech_support/.tech_ds_dbg.txt");
        ts::test::ScopedEnv env("TMPDIR", std::nullopt);
        const std::string message =
            "tech-ds-lib: below the real tmp " + std::to_string(::getpid()) + "\r\n";
        tech_ds_debug("%s", message.c_str());
        EXPECT_TRUE(is_dir("/tmp/mng"));
        EXPECT_TRUE(is_dir("/tmp/mng/tech_support"));
        const std::string log =
            ts::test::read_file("/tmp/mng/tech_support/.tech_ds_dbg.txt").value_or("");
        ASSERT_EQ(log.size(), 16 + message.size());
        EXPECT_EQ(log.substr(16), message);

        char path[512] = {};
        tech_ds_make_tmp_file("/mng/tech_support/.tech_listen", path, sizeof path);
        EXPECT_STREQ(path, "/tmp/mng/tech_support/.tech_listen");
    });
}

TEST(TemporaryRoot, DumpListOnAFullFileSystem)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        const std::string root = "/mnt/ts-full";
        ASSERT_TRUE(sb.tmpfs(root, 64 * 1024));
        ts::test::ScopedEnv env("TMPDIR", root);
        char path[512] = {};
        tech_ds_make_tmp_file("/mng/tech_support/.tech_dump.txt", path, sizeof path);
        ASSERT_STREQ(path, (root + "/mng/tech_support/.tech_dump.txt").c_str());
        int list = tech_ds_open_dumpfile();  // the file exists before space runs out
        ASSERT_GE(list, 0);
        ::close(list);

        int filler = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(filler, 0);
        char block[4096] = {};
        while (::write(filler, block, sizeof block) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ::close(filler);

        g_tech_ds_errno = -1;
        EXPECT_EQ(tech_ds_write_dumpfile("/data/a.log,pkg/mod", 19), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(g_tech_ds_errno, ENOSPC) << "the no-space completion depends on it";
        EXPECT_EQ(ts::test::file_size(path), 0);
    });
}

}  // namespace
