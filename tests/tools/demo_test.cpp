// `techsupport demo` leaves no trace: run as root and as another user, its
// service and modules work in a private root, so neither the storage
// directories that a module's registration makes nor its temporary files
// reach the machine's files; only the output directory it names does.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"
#include "sandbox.h"
#include "test_files.h"

namespace ts::test::tools {
namespace {

// What a module's registration makes where it is missing, as root.
const char *const kStorageDirs[] = {"/data", "/data2", "/install", "/mnt/usb0", "/mnt/sd0"};

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, bool> storage_dirs()
{
    std::map<std::string, bool> there;
    for (const char *dir : kStorageDirs)
        there[dir] = ts::test::exists(dir);
    return there;
}

// Runs the demo with TMPDIR and --out in scratch directories that the user
// owns, and checks what it printed and left: its bundles and logs in one
// new directory below --out, and nothing else anywhere.
void run_demo_and_check(std::optional<uid_t> uid)
{
    ts::test::TempDir scratch;
    std::string tmpdir = scratch / "tmp", out = scratch / "out";
    for (const std::string &dir : {tmpdir, out}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        if (uid) {
            ASSERT_EQ(::chown(dir.c_str(), *uid, *uid), 0);
        }
    }
    if (uid) {
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    }
    std::map<std::string, bool> before = storage_dirs();

    RunOptions options;
    options.env = {"TMPDIR=" + tmpdir};
    options.uid = uid;
    options.timeout_s = 120;
    ProgramRun run = run_program(
        {TECHSUPPORT_BIN, "demo", "--module-program", EXAMPLE_MODULE_BIN, "--out", out}, options);
    std::string refused = "demo: no private root here (";
    if (std::size_t at = run.out.find(refused); at != std::string::npos)
        GTEST_SKIP() << run.out.substr(at, run.out.find('\n', at) - at);
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    // A table per collection, below its title and before the next empty line.
    for (const char *row : {"basic collection:\n([^\n]+\n)*?demo/sysmon +basic +completed ",
                            "detail collection:\n([^\n]+\n)*?demo/netd +detail +completed ",
                            "match collection:\n([^\n]+\n)*?demo/store +match-ip +completed "})
        EXPECT_TRUE(std::regex_search(run.out, std::regex(row))) << row << "\n" << run.out;

    EXPECT_EQ(storage_dirs(), before) << "the modules' storage directories reached the host";
    EXPECT_EQ(entries(tmpdir), std::vector<std::string>()) << "files left in TMPDIR";
    std::vector<std::string> made = entries(out);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind("techsupport-demo-", 0), 0u) << made[0];
    std::string dir = out + "/" + made[0];
    EXPECT_NE(run.out.find("demo: bundles and logs are in " + dir + "\n"), std::string::npos)
        << run.out;
    std::vector<std::string> copied = entries(dir);
    std::size_t archives = 0, bundles = 0;
    for (const std::string &name : copied) {
        bool archive = name.size() > 7 && name.compare(name.size() - 7, 7, ".tar.gz") == 0;
        archives += archive;
        bundles += !archive && ts::test::exists(dir + "/" + name + "/manifest.json");
        if (archive) {
            EXPECT_NE(run.out.find(" bundle " + dir + "/" + name + "\n"), std::string::npos)
                << name << " is not shown in\n"
                << run.out;
        }
    }
    EXPECT_EQ(archives, 3u) << ::testing::PrintToString(copied);
    EXPECT_EQ(bundles, 3u) << ::testing::PrintToString(copied);
    // Its last line names the page of its last bundle, the match
    // collection's, there to open.
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(run.out, match, std::regex("\nmatch +bundle ([^\n]+)\\.tar\\.gz\n")))
        << run.out;
    const std::string page = match[1].str() + "/index.html";
    EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1),
              "demo: the last bundle's page is " + page + "\n");
    EXPECT_TRUE(ts::test::exists(page)) << page;
    for (const char *log : {"serve.log", "sysmon.log", "netd.log", "store.log"})
        EXPECT_TRUE(ts::test::exists(dir + "/" + log)) << log;
}

// As root the demo's modules would make the storage directories at the
// top of the file system; the test's own sandbox keeps them from the host
// even if the demo's private root failed to.
TEST(Demo, AsRootNothingOutsideItsOutputDirectoryChanges)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) { run_demo_and_check(std::nullopt); });
}

// Another user runs it without sudo and without /data: its private root is
// in a user namespace of its own (which the sandbox's chroot would refuse,
// so this runs on the host, as a user who may not change the host's files).
TEST(Demo, AsAnotherUserItRunsWithoutSudoOrData)
{
    if (::geteuid() == 0)
        run_demo_and_check(kNobody);
    else
        run_demo_and_check(std::nullopt);
}

}  // namespace
}  // namespace ts::test::tools
