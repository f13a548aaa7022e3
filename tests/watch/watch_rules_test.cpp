// State and action names, and rules written to the rules file (inside the
// device sandbox, with a private /tmp).
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "attacker.h"
#include "sandbox.h"
#include "test_files.h"
#include "watch_fixture.h"

namespace {

using ts::test::exists;
using ts::test::read_file;
using ts::test::Sandbox;
using ts::test::watch::Captured;

const std::string k_rules = "/tmp/fs_rule.conf";
// Two columns of 16, made of 5 + 11 and 6 + 10 characters, then "file" and the line feed.
const std::string k_header =
    "state" + std::string(11, ' ') + "action" + std::string(10, ' ') + "file\n";

// Builds a line as the library is expected to write it: "open" gets 12 blanks, "ignore" 10. Names
// may have at most 16 characters, since 16 - size() is unsigned and would wrap to a huge count.
std::string rule(const std::string &state, const std::string &action, const std::string &path)
{
    return state + std::string(16 - state.size(), ' ') + action +
           std::string(16 - action.size(), ' ') + path + "\n";
}

TEST(WatchRuleNames, CodesToNames)
{
    // Indexed by code, so the order of these names also fixes which value from 0 to 3 each state
    // has.
    const char *states[] = {"open", "close", "modify", "trunc"};
    for (int code = 0; code < STATUS_NUM; ++code) {
        EXPECT_STREQ(get_state_str(code), states[code]);
        // Compares addresses, not text: the caller gets the table's own row, and a change to the
        // row shows through the pointer.
        EXPECT_EQ(get_state_str(code), inotify_status_table[code].str) << "points into the table";
    }
    const char *actions[] = {"ignore", "restart", "upgrade"};
    for (int code = 0; code < ACTION_NUM; ++code)
        EXPECT_STREQ(get_action_str(code), actions[code]);
    // 4 is the first code past the state table. The negative codes and the ends of int would show
    // a bound that is tested on one side alone.
    for (int code : {4, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(get_state_str(code), nullptr) << code;
    for (int code : {3, -1, INT_MIN})
        EXPECT_EQ(get_action_str(code), nullptr) << code;
}

// A text matches when it is a leading part of a name, with case and blanks counting. "mod" gives
// MODIFY, while "openx" goes past the end of "open" and gives -1. The empty text begins every
// name, so the first row of each table answers: OPEN and IGNORE.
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
    // Each text goes through both lookups, so the name of a state must also be refused as an
    // action and the other way round; "" is the one text accepted by both.
    for (const Case &c : cases) {
        EXPECT_EQ(get_state_from_str(c.text), c.state) << "'" << c.text << "'";
        EXPECT_EQ(get_action_from_str(c.text), c.action) << "'" << c.text << "'";
    }
    EXPECT_EQ(get_state_from_str(nullptr), -1);
    EXPECT_EQ(get_action_from_str(nullptr), -1);
}

TEST(WatchRuleNames, TablesAreTheCallersToChange)
{
    // Row 2 belongs to UPGRADE. The lookups go by what the table holds now, so "reb" is found at
    // once and "up" no longer is.
    std::strcpy(inotify_action_table[2].str, "reboot");
    EXPECT_EQ(get_action_from_str("reb"), UPGRADE);
    EXPECT_EQ(get_action_from_str("up"), -1);
    EXPECT_STREQ(get_action_str(UPGRADE), "reboot");

    // A name that fills its row without a terminator is read no further.
    std::memset(inotify_status_table[0].str, 'o', sizeof inotify_status_table[0].str);
    // 200 characters are more than the row holds, so the comparison has to end at the row's edge;
    // the 128 below still count as a leading part of it.
    std::string longer(200, 'o');
    EXPECT_EQ(get_state_from_str(longer.c_str()), -1);
    EXPECT_EQ(get_state_from_str(std::string(128, 'o').c_str()), OPEN);
}

// A fresh /tmp and the files that rules are registered for.
void prepare(Sandbox &sb)
{
    // The rules file lives in /tmp, so a fresh file system also means that no rule exists yet. A
    // failed ASSERT leaves only prepare(), not the test that called it.
    ASSERT_TRUE(sb.tmpfs("/tmp"));
    // Three of the paths continue one another: a, a.conf and a.conf.new. The leading-part test
    // relies on that.
    for (const char *file : {"/tmp/w/a", "/tmp/w/a.conf", "/tmp/w/a.conf.new", "/tmp/w/x.conf"})
        sb.lay_file(file, "content\n");
}

// Registrations one after the other on a missing rules file, and what each
// adds to it: the first brings the header, a file whose path begins a rule's
// path already has a rule.
struct Step {
    const char *file;
    int state;
    int action;
    int result;
    std::string added;  // the lines the step appends
};

struct Scenario {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const Scenario &c, std::ostream *os)
{
    *os << c.name;
}

class WatchRuleScenario : public testing::TestWithParam<Scenario> {};

TEST_P(WatchRuleScenario, RulesAreWrittenAndReadBack)
{
    const Scenario &c = GetParam();
    ts::test::run_in_sandbox([&](Sandbox &sb) {
        prepare(sb);
        ASSERT_FALSE(exists(k_rules));
        ASSERT_EQ(k_header.size(), 37u);
        std::string expected;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.file);
            EXPECT_EQ(fsui_inotify_register(step.file, step.state, step.action), step.result);
            expected += step.added;
            EXPECT_EQ(read_file(k_rules).value_or("<missing>"), expected);
        }
    });
}

const Scenario k_scenarios[] = {
    {"FirstRuleCreatesTheFileWithItsHeaderAndOneRulePerFile",
     {
         {"/tmp/w/x.conf", MODIFY, RESTART, 0,
          k_header + rule("modify", "restart", "/tmp/w/x.conf")},
         {"/tmp/w/x.conf", OPEN, IGNORE, -1, ""},
         {"/tmp/w/a.conf", TRUNC, UPGRADE, 0, rule("trunc", "upgrade", "/tmp/w/a.conf")},
     }},
    {"ARulesPathBeginningWithTheFileCounts",
     {
         {"/tmp/w/a.conf", MODIFY, RESTART, 0,
          k_header + rule("modify", "restart", "/tmp/w/a.conf")},
         {"/tmp/w/a", OPEN, IGNORE, -1, ""},
         {"/tmp/w/a.conf.new", CLOSE, UPGRADE, 0, rule("close", "upgrade", "/tmp/w/a.conf.new")},
     }},
};

INSTANTIATE_TEST_SUITE_P(Registrations, WatchRuleScenario, testing::ValuesIn(k_scenarios),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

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

// The rules file against another user of the machine: /tmp is everybody's,
// so the attacker (uid 65534) can be there first. Root's registration then
// fails as an unopenable rules file does, at once; what the attacker laid
// is neither read nor extended, the victim keeps its content, and the
// refusal reaches the system log once.
struct RulesAttack {
    const char *name;
    std::function<bool()> as_root;   // before the attacker
    std::function<bool()> attacker;  // as uid 65534
    std::string kept;                // the file whose content must not change
    std::string refused;             // the path the record names
    uid_t owner;                     // its owner there
    std::string reason;
};

void PrintTo(const RulesAttack &c, std::ostream *os)
{
    *os << c.name;
}

const std::string k_victim = "/tmp/w/victim";
// The attacker's rules: one for a file of root's, so that root's own
// registration of it would fail.
const std::string k_their_rules = k_header + rule("modify", "upgrade", "/tmp/w/a");

bool fresh_file(const std::string &path, const std::string &content, mode_t mode)
{
    return ts::test::write_file(path, content, mode) && ::chmod(path.c_str(), mode) == 0;
}

const auto k_nothing = [] { return true; };

const RulesAttack k_rules_attacks[] = {
    {"FifoMadeFirst", k_nothing, [] { return ::mkfifo(k_rules.c_str(), 0666) == 0; }, k_victim,
     k_rules, 65534, "a FIFO"},
    {"FileMadeFirstOpenToAll", k_nothing, [] { return fresh_file(k_rules, k_their_rules, 0666); },
     k_rules, k_rules, 65534, "owned by another user"},
    // Made by root under umask 0 with an older library, then written by the
    // attacker.
    {"RootsFileLeftOpenToAll", [] { return fresh_file(k_rules, k_header, 0666); },
     [] { return ts::test::write_file(k_rules, k_their_rules, 0666); }, k_rules, k_rules, 0,
     "writable by others"},
    {"LinkToAVictim", k_nothing, [] { return ::symlink(k_victim.c_str(), k_rules.c_str()) == 0; },
     k_victim, k_rules, 65534, "a symbolic link"},
    // As a kernel without protected hard links lets anyone do; here root
    // makes the link for the attacker.
    {"HardLinkToAVictim", [] { return ::link(k_victim.c_str(), k_rules.c_str()) == 0; }, k_nothing,
     k_victim, k_rules, 0, "a file with more than one name"},
    {"TmpOpenToAllWithoutTheStickyBit", [] { return ::chmod("/tmp", 0777) == 0; },
     [] { return ::symlink(k_victim.c_str(), k_rules.c_str()) == 0; }, k_victim, "/tmp", 0,
     "writable by others"},
};

class RulesFileAttack : public testing::TestWithParam<RulesAttack> {};

TEST_P(RulesFileAttack, RootsRegistrationFailsAtOnceAndTouchesNothingOfTheirs)
{
    const RulesAttack &c = GetParam();
    ts::test::run_in_sandbox(
        [&](Sandbox &sb) {
            prepare(sb);
            ASSERT_EQ(::chmod("/tmp", 01777), 0);
            sb.lay_file(k_victim, "precious\n", 0600);
            ASSERT_TRUE(c.as_root());
            ASSERT_TRUE(ts::test::as_attacker(c.attacker)) << "the attacker could not lay the trap";
            std::optional<std::string> kept = read_file(c.kept);
            if (c.kept != k_rules) {
                ASSERT_TRUE(kept.has_value());
            }

            ts::test::SyslogRecords records;
            for (const char *file : {"/tmp/w/x.conf", "/tmp/w/a"}) {
                SCOPED_TRACE(file);
                Captured out(STDOUT_FILENO);
                const auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(fsui_inotify_register(file, MODIFY, RESTART), -1);
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
                EXPECT_EQ(out.text(), "open /tmp/fs_rule.conf fail!\n");
            }
            EXPECT_EQ(read_file(c.kept), kept) << c.kept << " changed";
            EXPECT_EQ(records.count("refused " + c.refused + " (owner uid " +
                                    std::to_string(c.owner) + ", mode "),
                      1u)
                << records.all();
            EXPECT_EQ(records.count("refused"), 1u) << records.all();
            EXPECT_NE(records.all().find(c.reason), std::string::npos) << records.all();
        },
        20);
}

INSTANTIATE_TEST_SUITE_P(Tmp, RulesFileAttack, testing::ValuesIn(k_rules_attacks),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
