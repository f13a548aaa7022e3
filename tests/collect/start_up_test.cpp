// Start-up: how the module name is split, where the root and the log go,
// which failures keep collection off, and what a second start-up clears.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collect_fixture.h"
#include "test_files.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::collect::in_private_tmp;
using ts::test::collect::log_text;
using ts::test::collect::start;
using ts::test::collect::SyslogCapture;
using ts::test::collect::today;

// Starts the collector under different module names and temporary roots, then reads the outcome
// from the global state, the captured syslog, the log file and the directories on disk. Most tests
// also write a text after start-up, to show where it lands or that a collector left off drops it.
// The syslog capture has to exist before start is called, since it is start-up's own messages that
// are checked. The last test starts twice and shows what the second call resets.
std::string pid_text()
{
    return std::to_string(::getpid());
}

struct NameCase {
    const char *name;
    const char *pkg;
    const char *mdl;
    bool started;
    // Where a text lands, below the day directory; empty: nowhere.
    const char *text_file;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << '"' << c.name << '"';
}

class ModuleName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleName, SplitsAndPlacesTheCollection)
{
    const NameCase c = GetParam();
    in_private_tmp([&](ts::test::Sandbox &) {
        SyslogCapture syslog;
        start(c.name);
        // A reference, not a copy: the checks after tech_collect_dump must see what that call did
        // to the state.
        const tech_info_file_t &st = g_tech_exper_collect;
        EXPECT_STREQ(st.pkg_name, c.pkg);
        EXPECT_STREQ(st.mdl_name, c.mdl);
        EXPECT_EQ(st.init_flag, c.started);
        if (!c.started) {
            EXPECT_EQ(syslog.texts(),
                      std::vector<std::string>{"tech-lib(" + pid_text() + "): reg module " +
                                               c.name + " name is null.\r\n"});
            EXPECT_TRUE(syslog.all_startup_tagged());
            EXPECT_STREQ(st.log_path, "");
        } else {
            EXPECT_TRUE(syslog.texts().empty());
            EXPECT_STREQ(st.root_dir, "/tmp/exper_collect");
            // Only the text of the path is compared, not whether the file exists. For "a/b/c" it
            // ends in "/.b/c.txt", inside a directory named ".b".
            EXPECT_EQ(std::string(st.log_path),
                      std::string("/tmp/mng/tech_support/tech_collect/.") + c.mdl + ".txt");
        }

        tech_collect_dump("text of %s\n", c.name);
        std::string day = "/tmp/exper_collect/" + today();
        if (*c.text_file != '\0') {
            EXPECT_EQ(read_file(day + "/" + c.text_file).value_or("missing"),
                      std::string("text of ") + c.name + "\n");
        } else {
            EXPECT_FALSE(exists(day + "/" + c.pkg + "/" + c.mdl)) << "nobody creates its parents";
            // The date stays empty both when start-up refused the name and when the module
            // directory could not be made, so a failed text does not mark the day as begun.
            EXPECT_STREQ(st.file_dir_date, "");
        }
    });
}

// The name is split at its first slash: "a/b/c" gives "a" and "b/c", and "///" gives "" and "//".
// Without a slash the whole name is the module. An empty package is accepted, an empty module is
// not.
INSTANTIATE_TEST_SUITE_P(Names, ModuleName,
                         ::testing::Values(NameCase{"pkg/mod", "pkg", "mod", true, "pkg/mod/1.txt"},
                                           NameCase{"mod", "", "mod", true, "mod/1.txt"},
                                           NameCase{"/mod", "", "mod", true, "mod/1.txt"},
                                           NameCase{"pkg/", "pkg", "", false, ""},
                                           NameCase{"", "", "", false, ""},
                                           // The module part "b/c" lies below a directory that
                                           // nobody creates, so nothing is ever written.
                                           NameCase{"a/b/c", "a", "b/c", true, ""},
                                           // All slashes: the module part "//" adds no level, so
                                           // the texts land in the day directory itself.
                                           NameCase{"///", "", "//", true, "1.txt"}));

TEST(StartUp, WritesTheStateDumpInOrder)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        std::string log = log_text();
        // Each record is the log library's time text, then the line.
        std::vector<std::string> lines;
        // Cuts the log at each "\r\n" and keeps those two characters with the record, so the
        // expected lines below contain them too.
        for (std::size_t at = 0; at < log.size();) {
            std::size_t end = log.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << log.substr(at);
            std::string record = log.substr(at, end + 2 - at);
            // Fatal, because substr(20) throws on a record shorter than that.
            ASSERT_GT(record.size(), 20u);
            // The time text changes from run to run. A dash at index 4 is all that is checked of
            // it before its 20 characters are cut off.
            EXPECT_EQ(record[4], '-') << record;
            lines.push_back(record.substr(20));
            at = end + 2;
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "**************** dump collect file info ***********************\r\n",
                      "collect file init flag: 1.\r\n", "collect file pkg name: pkg.\r\n",
                      "collect file module name: mod.\r\n",
                      "collect file root dir: /tmp/exper_collect.\r\n",
                      "collect file root dir exist: 1.\r\n", "collect file: .\r\n",
                      "collect file dir: .\r\n", "collect file seq 0.\r\n",
                      "collect file pkg num: 0.\r\n",
                      "collect file log path: /tmp/mng/tech_support/tech_collect/.mod.txt.\r\n",
                      "**************** end ***********************\r\n"}));
        struct stat st {};
        for (const char *dir : {"/tmp/exper_collect", "/tmp/mng", "/tmp/mng/tech_support",
                                "/tmp/mng/tech_support/tech_collect"})
            EXPECT_TRUE(::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) << dir;
    });
}

TEST(StartUp, MissingTemporaryRootKeepsCollectionOff)
{
    ts::test::TempDir tmp;
    const std::string root = tmp / "missing";
    // The directory above the collection root does not exist, and start-up does not create it, so
    // making exper_collect fails.
    ts::test::ScopedEnv env("TMPDIR", root);
    SyslogCapture syslog;
    start("pkg/mod");
    EXPECT_FALSE(g_tech_exper_collect.init_flag);
    EXPECT_FALSE(g_tech_exper_collect.root_dir_exist);
    // Two records in this order: first the directory that could not be made, then the summary with
    // process and module.
    EXPECT_EQ(syslog.texts(), (std::vector<std::string>{
                                  "tech collect create dir " + root + "/exper_collect fail.\r\n",
                                  "tech-lib(" + pid_text() + ", mod): init dir fail.\r\n"}));
    EXPECT_TRUE(syslog.all_startup_tagged());
    tech_collect_dump("dropped\n");
    // Neither start-up nor the dropped text may create the missing root.
    EXPECT_FALSE(exists(root));
    EXPECT_STREQ(g_tech_exper_collect.file_dir_date, "");
}

// A path that would not fit its field is refused, never cut: a cut path
// names another directory or file.
TEST(StartUp, RefusesPathsLongerThanTheirFields)
{
    ts::test::TempDir tmp;
    struct Case {
        std::size_t root_len;
        const char *name;
        const char *refused_suffix;
    };
    // With a root of 245 characters, "/exper_collect" already brings the path to 259. With 200,
    // the log directory comes to 230 characters and is made, but "/.", the 29-character module
    // name and ".txt" bring the log path to 265, so only the log file is refused.
    for (Case c :
         {Case{245, "mod", "/exper_collect"},
          Case{200, "pkg/mod_with_a_name_of_thirty_two", "/mng/tech_support/tech_collect"}}) {
        std::string root = tmp / std::to_string(c.root_len);
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
        while (root.size() < c.root_len) {
            // The 1 subtracted is the slash added with each level, which makes the root end at
            // exactly root_len. From 40 characters, three levels of 60 lead to 223, and a last one
            // of 21 gives 223 + 1 + 21 = 245.
            std::string level(std::min<std::size_t>(60, c.root_len - root.size() - 1), 'd');
            root += "/" + level;
            ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
        }
        ts::test::ScopedEnv env("TMPDIR", root);
        SyslogCapture syslog;
        start(c.name);
        EXPECT_FALSE(g_tech_exper_collect.init_flag) << c.root_len;
        EXPECT_FALSE(g_tech_exper_collect.root_dir_exist);
        EXPECT_FALSE(std::string(g_tech_exper_collect.log_path).ends_with(".txt"))
            << "no cut log path: " << g_tech_exper_collect.log_path;
        std::vector<std::string> texts = syslog.texts();
        ASSERT_FALSE(texts.empty());
        // Only the last record is compared, because what is logged before it depends on which path
        // was refused.
        EXPECT_EQ(texts.back(), "tech-lib(" + pid_text() + ", " + g_tech_exper_collect.mdl_name +
                                    "): init dir fail.\r\n");
        if (c.root_len < 240) {
            EXPECT_TRUE(exists(root + c.refused_suffix)) << "the levels that fit are made";
        }
    }
}

TEST(StartUp, SecondStartUpBeginsTheDayAgain)
{
    in_private_tmp([](ts::test::Sandbox &) {
        start("pkg/mod");
        tech_collect_dump("a");
        ASSERT_EQ(g_tech_exper_collect.file_num, 1);
        // Copied now, because the second start-up empties file_dir.
        const std::string dir = g_tech_exper_collect.file_dir;

        start("pkg/mod");
        const tech_info_file_t &st = g_tech_exper_collect;
        EXPECT_EQ(st.file_num, 0);
        EXPECT_EQ(st.file_seq, 0);
        EXPECT_STREQ(st.file_dir_date, "");
        EXPECT_STREQ(st.file_dir, "");
        EXPECT_TRUE(ts::test::collect::listed_dirs().empty());

        tech_collect_dump("b");
        EXPECT_EQ(ts::test::collect::listed_dirs(), std::vector<std::string>{dir});
        EXPECT_EQ(st.file_seq, 1);
        // The sequence starts over at 1, and 1.txt of the same day already exists. The new text is
        // appended to it, so "a" from before the second start-up survives.
        EXPECT_EQ(read_file(dir + "/1.txt").value_or(""), "ab");
    });
}

}  // namespace
