// State and action names, and rules written to the rules file (inside the
// device sandbox, with a private /tmp).
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include "sandbox.h"
#include "test_files.h"
#include "watch_fixture.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::Sandbox;
using ts::test::watch::Captured;

const std::string k_rules = "/tmp/fs_rule.conf";
const std::string k_header =
    "state" + std::string(11, ' ') + "action" + std::string(10, ' ') + "file\n";

std::string rule(const std::string &state, const std::string &action, const std::string &path)
{
    return state + std::string(16 - state.size(), ' ') + action +
           std::string(16 - action.size(), ' ') + path + "\n";
}

TEST(WatchRuleNames, CodesToNames)
{
    const char *states[] = {"open", "close", "modify", "trunc"};
    for (int code = 0; code < STATUS_NUM; ++code) {
        EXPECT_STREQ(get_state_str(code), states[code]);
        EXPECT_EQ(get_state_str(code), inotify_status_table[code].str) << "points into the table";
    }
    const char *actions[] = {"ignore", "restart", "upgrade"};
    for (int code = 0; code < ACTION_NUM; ++code)
        EXPECT_STREQ(get_action_str(code), actions[code]);
    for (int code : {4, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(get_state_str(code), nullptr) << code;
    for (int code : {3, -1, INT_MIN})
        EXPECT_EQ(get_action_str(code), nullptr) << code;
}

TEST(WatchRuleNames, NamesAndLeadingPartsToCodes)
{
    struct Case {
        const char *text;
        int state;
        int action;
    };
    const Case cases[] = {
        {"modify", MODIFY, -1}, {"mod", MODIFY, -1},      {"c", CLOSE, -1},   {"", OPEN, IGNORE},
        {"openx", -1, -1},      {"up", -1, UPGRADE},      {"r", -1, RESTART}, {"t", TRUNC, -1},
        {"MODIFY", -1, -1},     {"restart", -1, RESTART}, {" open", -1, -1},  {"ignore\n", -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(get_state_from_str(c.text), c.state) << "'" << c.text << "'";
        EXPECT_EQ(get_action_from_str(c.text), c.action) << "'" << c.text << "'";
    }
    EXPECT_EQ(get_state_from_str(nullptr), -1);
    EXPECT_EQ(get_action_from_str(nullptr), -1);
}

TEST(WatchRuleNames, TablesAreTheCallersToChange)
{
    std::strcpy(inotify_action_table[2].str, "reboot");
    EXPECT_EQ(get_action_from_str("reb"), UPGRADE);
    EXPECT_EQ(get_action_from_str("up"), -1);
    EXPECT_STREQ(get_action_str(UPGRADE), "reboot");

    // A name that fills its row without a terminator is read no further.
    std::memset(inotify_status_table[0].str, 'o', sizeof inotify_status_table[0].str);
    std::string longer(200, 'o');
    EXPECT_EQ(get_state_from_str(longer.c_str()), -1);
    EXPECT_EQ(get_state_from_str(std::string(128, 'o').c_str()), OPEN);
}

// A fresh /tmp and the files that rules are registered for.
void prepare(Sandbox &sb)
{
    ASSERT_TRUE(sb.tmpfs("/tmp"));
    for (const char *file : {"/tmp/w/a", "/tmp/w/a.conf", "/tmp/w/a.conf.new", "/tmp/w/x.conf"})
        sb.lay_file(file, "content\n");
}

TEST(WatchRules, FirstRuleCreatesTheFileWithItsHeader)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        ASSERT_FALSE(exists(k_rules));
        EXPECT_EQ(fsui_inotify_register("/tmp/w/x.conf", MODIFY, RESTART), 0);
        std::string expected = k_header + rule("modify", "restart", "/tmp/w/x.conf");
        EXPECT_EQ(read_file(k_rules).value_or(""), expected);
        EXPECT_EQ(k_header.size(), 37u);

        // One rule per file: the second registration changes nothing.
        EXPECT_EQ(fsui_inotify_register("/tmp/w/x.conf", OPEN, IGNORE), -1);
        EXPECT_EQ(read_file(k_rules).value_or(""), expected);

        EXPECT_EQ(fsui_inotify_register("/tmp/w/a.conf", TRUNC, UPGRADE), 0);
        EXPECT_EQ(read_file(k_rules).value_or(""),
                  expected + rule("trunc", "upgrade", "/tmp/w/a.conf"));
    });
}

TEST(WatchRules, ARulesPathBeginningWithTheFileCounts)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        ASSERT_EQ(fsui_inotify_register("/tmp/w/a.conf", MODIFY, RESTART), 0);
        std::string before = read_file(k_rules).value_or("");
        EXPECT_EQ(fsui_inotify_register("/tmp/w/a", OPEN, IGNORE), -1)
            << "its path is a leading part of the rule's";
        EXPECT_EQ(read_file(k_rules).value_or(""), before);
        EXPECT_EQ(fsui_inotify_register("/tmp/w/a.conf.new", CLOSE, UPGRADE), 0);
        EXPECT_EQ(read_file(k_rules).value_or(""),
                  before + rule("close", "upgrade", "/tmp/w/a.conf.new"));
    });
}

TEST(WatchRules, RefusedArgumentsTouchNothing)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        struct Case {
            const char *file;
            int state;
            int action;
        };
        const Case cases[] = {
            {nullptr, MODIFY, RESTART},
            {"/tmp/w/missing", MODIFY, RESTART},
            {"/tmp/w/a", -1, RESTART},
            {"/tmp/w/a", STATUS_NUM, RESTART},
            {"/tmp/w/a", INT_MIN, RESTART},
            {"/tmp/w/a", MODIFY, ACTION_NUM},
            {"/tmp/w/a", MODIFY, -1},
            {"", MODIFY, RESTART},
            {"/tmp/w/a\nmodify          upgrade         /tmp/w/x.conf", MODIFY, RESTART},
        };
        // The file with a line feed in its name exists: only the line feed
        // makes the refusal.
        sb.lay_file(cases[std::size(cases) - 1].file, "x");
        for (const Case &c : cases) {
            EXPECT_EQ(fsui_inotify_register(c.file, c.state, c.action), -1)
                << (c.file ? c.file : "(null)") << " " << c.state << " " << c.action;
            EXPECT_FALSE(exists(k_rules));
        }
    });
}

TEST(WatchRules, ExistingFileContents)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        std::string a = rule("modify", "restart", "/tmp/w/a.conf");
        std::string many;
        for (int i = 0; i < 200; ++i)
            many += rule("open", "ignore", "/tmp/other/" + std::to_string(i));
        struct Case {
            const char *name;
            std::string before;
            int result;
            std::string after;
        };
        std::string x = rule("open", "ignore", "/tmp/w/x.conf");
        const Case cases[] = {
            {"empty file", "", 0, k_header + x},
            {"junk first line", "junk\n", 0, "junk\n" + k_header + x},
            {"header again after junk", "junk\n" + k_header + a, 0,
             "junk\n" + k_header + a + k_header + x},
            {"rule far down", k_header + many + x, -1, k_header + many + x},
            {"rule indented", k_header + "   " + x, -1, k_header + "   " + x},
            // Lines after a missing header are still examined: the header is
            // added, the rule is not.
            {"rule after junk", "junk\n" + x, -1, "junk\n" + x + k_header},
            {"short and binary lines", k_header + "a\n\x01\xff\n\n", 0,
             k_header + "a\n\x01\xff\n\n" + x},
            {"no final line feed", k_header + "open", 0, k_header + "open" + x},
            {"line of 600 characters", k_header + std::string(600, 'z') + "\n", 0,
             k_header + std::string(600, 'z') + "\n" + x},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            sb.lay_file(k_rules, c.before);
            EXPECT_EQ(fsui_inotify_register("/tmp/w/x.conf", OPEN, IGNORE), c.result);
            EXPECT_EQ(read_file(k_rules).value_or("<missing>"), c.after);
        }
    });
}

TEST(WatchRules, PathsUpToTheLineLimit)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        // 16 + 16 + 478 characters and the line feed fill a 511-character line.
        std::string dir = "/tmp/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/";
        std::string fits = dir + std::string(478 - dir.size(), 'f');
        std::string too_long = fits + "g";
        sb.lay_file(fits, "x");
        sb.lay_file(too_long, "x");
        EXPECT_EQ(fsui_inotify_register(too_long.c_str(), OPEN, IGNORE), -1);
        EXPECT_FALSE(exists(k_rules));
        EXPECT_EQ(fsui_inotify_register(fits.c_str(), OPEN, IGNORE), 0);
        std::string line = rule("open", "ignore", fits);
        EXPECT_EQ(line.size(), 511u);
        EXPECT_EQ(read_file(k_rules).value_or(""), k_header + line);
    });
}

TEST(WatchRules, PlantedLinkIsNotFollowed)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        prepare(sb);
        sb.lay_file("/tmp/w/victim", "precious\n");
        ASSERT_EQ(::symlink("/tmp/w/victim", k_rules.c_str()), 0);
        Captured out(STDOUT_FILENO);
        EXPECT_EQ(fsui_inotify_register("/tmp/w/a", OPEN, IGNORE), -1);
        EXPECT_EQ(out.text(), "open /tmp/fs_rule.conf fail!\n");
        EXPECT_EQ(read_file("/tmp/w/victim").value_or(""), "precious\n");
    });
}

TEST(WatchRules, RuleThatCannotBeWrittenIsAFailure)
{
    ts::test::run_in_sandbox([](Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/tmp", 16 * 1024));
        sb.lay_file("/tmp/a", "x");
        EXPECT_FALSE(ts::test::write_file("/tmp/filler", std::string(64 * 1024, 'f')))
            << "the file system is full";
        EXPECT_EQ(fsui_inotify_register("/tmp/a", OPEN, IGNORE), -1);
        EXPECT_EQ(read_file(k_rules).value_or(""), "") << "no rule reached the file";
    });
}

}  // namespace
