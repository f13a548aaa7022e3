// Device-intelligence rings: the directory fixed at registration, the path
// query's results, 150-byte records in 101 slots, and files that are not
// plain files.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "module_harness.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

using ts::test::client::ModuleHarness;

constexpr std::size_t k_record = 150;

std::string dev_intell_dir(const std::string &root)
{
    return root + "/mng/tech_support/dev_intell/";
}

// Registers under name with the sys/ and net/ directories prepared.
void register_with_dirs(ModuleHarness &module, const char *name)
{
    std::filesystem::create_directories(dev_intell_dir(module.root()) + "sys");
    std::filesystem::create_directories(dev_intell_dir(module.root()) + "net");
    ASSERT_EQ(module.register_as(name), 0);
}

// Checks that slot of file holds one well-formed record of message.
void expect_record(const std::string &file, int slot, const std::string &message)
{
    std::string all = ts::test::read_file(file).value_or("");
    ASSERT_GE(all.size(), (slot + 1) * k_record) << file;
    std::string record = all.substr(slot * k_record, k_record);
    EXPECT_TRUE(std::regex_match(record.substr(0, 16),
                                 std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9] ")))
        << record.substr(0, 16);
    EXPECT_EQ(record.substr(16, message.size()), message);
    EXPECT_EQ(record.substr(16 + message.size(), 2), "\r\n");
    EXPECT_EQ(record.substr(18 + message.size()),
              std::string(k_record - 18 - message.size(), '\0'));
}

TEST(DevIntell, PathQueryAfterRegistration)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        char path[512] = {};
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 1), 4) << "no directory yet";
        EXPECT_STREQ(path, "sys/");
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        std::string dir = dev_intell_dir(module.root());
        EXPECT_EQ(std::string(g_tech_umo_file_path), dir);

        const int full = static_cast<int>(dir.size() + 4);
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 1), full);
        EXPECT_EQ(std::string(path), dir + "sys/");
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 2), full);
        EXPECT_EQ(std::string(path), dir + "net/");

        char untouched[512];
        std::memset(untouched, 'u', sizeof untouched);
        EXPECT_EQ(tech_get_dev_intell_file_path(untouched, full, 1), -1);
        EXPECT_EQ(untouched[0], 'u') << "nothing copied";
        EXPECT_EQ(module.log_count("): get umo path len is " + std::to_string(full) +
                                   ", param len " + std::to_string(full) +
                                   ", in func: tech_get_dev_intell_file_path, line: "),
                  1u);
        EXPECT_EQ(tech_get_dev_intell_file_path(path, full + 1, 1), full);
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 3), -4);
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 0), -4);
        EXPECT_EQ(tech_get_dev_intell_file_path(nullptr, 512, 1), -3);
        EXPECT_EQ(module.log_count("): get umo path is null, in func: "
                                   "tech_get_dev_intell_file_path, line: "),
                  1u);
    });
}

TEST(DevIntell, WithoutTmpdirTheDirectoryIsBelowTmp)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ts::test::ScopedEnv unset("TMPDIR", std::nullopt);
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        char path[512] = {};
        ASSERT_GT(tech_get_dev_intell_file_path(path, sizeof path, 1), 0);
        EXPECT_EQ(std::string(path) + "mod", "/tmp/mng/tech_support/dev_intell/sys/mod");
    });
}

// The ring: slot k at byte 150 k; the 101st record fills slot 100, the
// 102nd overwrites slot 0 and the file stays 15150 bytes.
TEST(DevIntell, RingWrapsAtThe102ndRecord)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod");
        std::string file = dev_intell_dir(module.root()) + "sys/mod";
        tech_intell_sys_output("record %d", 0);
        EXPECT_EQ(ts::test::file_size(file), 150);
        expect_record(file, 0, "record 0");
        for (int i = 1; i < 101; ++i)
            tech_intell_sys_output("record %d", i);
        EXPECT_EQ(ts::test::file_size(file), 15150);
        expect_record(file, 100, "record 100");
        EXPECT_EQ(g_tech_interll_sys_pos, 0);
        tech_intell_sys_output("record %d", 101);
        EXPECT_EQ(ts::test::file_size(file), 15150);
        expect_record(file, 0, "record 101");
        expect_record(file, 1, "record 1");
        EXPECT_EQ(g_tech_interll_sys_pos, 1);
        EXPECT_EQ(g_tech_interll_net_pos, 0) << "the network ring has its own slot";
    });
}

TEST(DevIntell, MessagesAreCutTo127AndBothRingsAreSeparate)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod");
        std::string dir = dev_intell_dir(module.root());
        tech_intell_net_output("%s", std::string(200, 'n').c_str());
        expect_record(dir + "net/mod", 0, std::string(127, 'n'));
        tech_intell_net_output("second");
        expect_record(dir + "net/mod", 1, "second");
        EXPECT_EQ(g_tech_interll_net_pos, 2);
        EXPECT_FALSE(ts::test::exists(dir + "sys/mod"));
        tech_intell_sys_output(nullptr);
        EXPECT_FALSE(ts::test::exists(dir + "sys/mod")) << "a NULL format writes nothing";
    });
}

TEST(DevIntell, FileNameIsTheSecondPartOfTheModuleName)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod/x");
        std::string dir = dev_intell_dir(module.root()) + "sys/";
        struct Case {
            const char *name;  // registered again: the name changes all the same
            const char *file;
        } cases[] = {{"pkg/mod/x", "mod"},
                     {"standalone", "standalone"},
                     {"//a//b/c", "b"},
                     {"pkg/", "pkg/"}};
        for (const Case &c : cases) {
            if (std::string(c.name) != "pkg/mod/x") {
                EXPECT_EQ(module.register_as(c.name), -1);
            }
            tech_intell_sys_output("from %s", c.name);
            if (std::string(c.file) != "pkg/") {
                expect_record(dir + c.file, 0, std::string("from ") + c.name);
            }
        }
        EXPECT_FALSE(ts::test::exists(dir + "pkg")) << "pkg/ names a missing directory";
    });
}

TEST(DevIntell, DeletedFileStartsAgainAtSlotZero)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod");
        std::string file = dev_intell_dir(module.root()) + "sys/mod";
        for (int i = 0; i < 3; ++i)
            tech_intell_sys_output("old %d", i);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        tech_intell_sys_output("new");
        EXPECT_EQ(ts::test::file_size(file), 150);
        expect_record(file, 0, "new");
        EXPECT_EQ(g_tech_interll_sys_pos, 1);
    });
}

// A ring whose file is not there starts again at slot 0 even when the file
// cannot be made: the record is lost, and once the directory is back the
// next record opens a new ring.
TEST(DevIntell, MissingFileStartsAgainAtSlotZeroEvenWhenItCannotBeMade)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod");
        std::string dir = dev_intell_dir(module.root());
        for (int i = 0; i < 3; ++i)
            tech_intell_sys_output("old %d", i);
        tech_intell_net_output("net");
        ASSERT_EQ(g_tech_interll_sys_pos, 3);
        std::filesystem::remove_all(dir + "sys");
        tech_intell_sys_output("lost");
        EXPECT_FALSE(ts::test::exists(dir + "sys"));
        EXPECT_EQ(g_tech_interll_sys_pos, 0);
        EXPECT_EQ(g_tech_interll_net_pos, 1) << "the other ring keeps its place";

        std::filesystem::create_directories(dir + "sys");
        tech_intell_sys_output("again");
        EXPECT_EQ(ts::test::file_size(dir + "sys/mod"), 150);
        expect_record(dir + "sys/mod", 0, "again");
        EXPECT_EQ(g_tech_interll_sys_pos, 1);
    });
}

// What is at the ring's path is not a plain file of ours: a symbolic link
// is not followed, a FIFO cannot be positioned in; a missing directory
// loses the record. Nothing crashes and nothing else is written.
TEST(DevIntell, OddFilesAtTheRingPath)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        register_with_dirs(module, "pkg/mod");
        std::string dir = dev_intell_dir(module.root());
        std::string victim = module.root() + "/victim";
        ASSERT_TRUE(ts::test::write_file(victim, "keep"));
        ASSERT_EQ(::symlink(victim.c_str(), (dir + "sys/mod").c_str()), 0);
        tech_intell_sys_output("through the link");
        EXPECT_EQ(ts::test::read_file(victim).value_or(""), "keep");
        EXPECT_EQ(g_tech_interll_sys_pos, 0);

        // A FIFO is no ring: it is refused at the open, before anything
        // could block on it or seek in it, and the record is lost.
        ASSERT_EQ(::mkfifo((dir + "net/mod").c_str(), 0600), 0);
        tech_intell_net_output("into a fifo");
        EXPECT_EQ(module.log_count("): fseek error"), 0u);
        EXPECT_EQ(g_tech_interll_net_pos, 0);

        std::filesystem::remove_all(dir);
        tech_intell_sys_output("lost");
        EXPECT_FALSE(ts::test::exists(dir));
    });
}

// A TMPDIR too long for the 256-byte directory: the directory is refused,
// and records are not written to a path without it (which would name a
// file below the working directory).
TEST(DevIntell, TmpdirTooLongForTheDirectoryIsRefused)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ts::test::TempDir base;
        std::string root = base.path() + "/" + std::string(250 - base.path().size(), 'r');
        std::filesystem::create_directories(root);
        ModuleHarness module(root);
        ts::test::TempDir work;
        std::filesystem::create_directories(work.path() + "/sys");
        ASSERT_EQ(::chdir(work.path().c_str()), 0);
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_STREQ(g_tech_umo_file_path, "");
        char path[512];
        const int needed = static_cast<int>(root.size() + 29 + 4);
        EXPECT_EQ(tech_get_dev_intell_file_path(path, sizeof path, 1), -1);
        EXPECT_EQ(
            module.log_count("get umo path len is " + std::to_string(needed) + ", param len 512"),
            1u);
        tech_intell_sys_output("nowhere");
        EXPECT_FALSE(ts::test::exists(work.path() + "/sys/mod"));
        EXPECT_EQ(module.log_count("does not fit 256 bytes"), 1u);
    });
}

}  // namespace
