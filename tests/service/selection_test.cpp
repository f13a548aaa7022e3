// Which modules a collection takes: names and shell-style patterns to take
// and to leave out (leaving out wins), a name that matches nothing refused
// with the list of the connected ones; and the events each module takes,
// listed by name.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "fake_module.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

class Selection : public ServiceTest {};

// A set, so the order of the manifest does not matter, and two entries of one name count once.
std::set<std::string> modules_in(const CollectRun &run)
{
    std::set<std::string> names;
    for (const auto &m : run.manifest["modules"])
        names.insert(m["name"].get<std::string>());
    return names;
}

TEST_F(Selection, NamesAndPatternsTakeModulesAndExclusionsWin)
{
    std::vector<std::unique_ptr<FakeModule>> fakes;
    // The order matters to the last check, which reads sysmon's events as fakes[4].
    for (const char *name : {"net/routing", "net/ifd", "net/deep/stats", "rt/hangd", "sysmon"}) {
        fakes.push_back(std::make_unique<FakeModule>(paths_, name, 0x1, answer("x\n")));
        wait_connected(name);
    }
    const struct {
        std::vector<std::string> args;
        std::set<std::string> taken;
    } cases[] = {
        {{}, {"net/routing", "net/ifd", "net/deep/stats", "rt/hangd", "sysmon"}},
        {{"--module", "net/*"}, {"net/routing", "net/ifd", "net/deep/stats"}},
        {{"--module", "net/*", "--module", "sysmon"},
         {"net/routing", "net/ifd", "net/deep/stats", "sysmon"}},
        {{"--module", "net/*", "--exclude", "net/deep/*"}, {"net/routing", "net/ifd"}},
        {{"--exclude", "net/*"}, {"rt/hangd", "sysmon"}},
        {{"--module", "net/ifd", "--exclude", "net/i?d"}, {}},
        {{"--module", "[rs]*"}, {"rt/hangd", "sysmon"}},
    };
    for (const auto &c : cases) {
        CollectRun run = collect(c.args);
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(modules_in(run), c.taken) << ::testing::PrintToString(c.args);
    }
    // The first, third, fifth and seventh cases take sysmon, one event each. A case that left it
    // out but still sent it an event would raise the count.
    EXPECT_EQ(fakes[4]->events().size(), 4u);  // sysmon: the cases that took it
}

TEST_F(Selection, ANameOrPatternThatMatchesNoConnectedModuleIsAnErrorThatListsThem)
{
    FakeModule a(paths_, "net/routing", 0x1, answer("x\n"));
    FakeModule b(paths_, "rt/hangd", 0x1, answer("x\n"));
    wait_connected("net/routing");
    wait_connected("rt/hangd");
    // Both modules must be connected before the first case, since every message ends with this
    // full list.
    const std::string connected = " (connected: net/routing, rt/hangd)";
    const struct {
        std::vector<std::string> args;
        // The message without the program's prefix and the newline, which the loop adds.
        std::string err;
    } cases[] = {
        {{"--module", "ntp/*"}, "--module: no connected module named 'ntp/*'" + connected},
        {{"--module", "net/*", "--module", "net"},
         "--module: no connected module named 'net'" + connected},
        {{"--exclude", "rt/hang"}, "--exclude: no connected module named 'rt/hang'" + connected},
        // Patterns are matched against names only: one like a path reaches
        // nothing outside them.
        {{"--module", "../../*"}, "--module: no connected module named '../../*'" + connected},
    };
    for (const auto &c : cases) {
        CollectRun run = collect(c.args);
        EXPECT_EQ(run.exit, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.err, "techsupport: " + c.err + "\n");
        EXPECT_TRUE(run.manifest.is_null());
    }
    EXPECT_TRUE(a.events().empty());
    EXPECT_TRUE(b.events().empty());
    EXPECT_TRUE(files_below(out_dir_).empty()) << "nothing is written for a refused collection";
}

TEST_F(Selection, TheModulesListingNamesTheEventsEachModuleTakes)
{
    // Bits 0 and 1, which the listing has to show as basic and detail.
    constexpr std::uint32_t kBasicDetail = 0x3;
    // A mask of 0 stands for all events: the listing names all seven, while its mask field stays
    // 0.
    FakeModule all(paths_, "m/all", 0, answer("x\n"));
    FakeModule two(paths_, "m/two", kBasicDetail, answer("x\n"));
    // Bit 20 belongs to none of the seven listed events, so the module gets an empty array in the
    // JSON and a dash in the table.
    FakeModule none(paths_, "m/none", 1u << 20, answer("x\n"));
    for (const char *name : {"m/all", "m/two", "m/none"})
        wait_connected(name);
    // Keyed by name, so the checks do not depend on the order of the listing.
    std::map<std::string, nlohmann::json> listed;
    for (const auto &m : modules())
        listed[m["name"]] = m;
    EXPECT_EQ(listed["m/all"]["events"],
              nlohmann::json({"basic", "detail", "match-mac", "match-ip", "match-ipv6",
                              "match-multi-ip", "match-multi-ipv6"}));
    EXPECT_EQ(listed["m/all"]["mask"], 0);
    EXPECT_EQ(listed["m/two"]["events"], nlohmann::json({"basic", "detail"}));
    EXPECT_EQ(listed["m/two"]["mask"], kBasicDetail);
    EXPECT_EQ(listed["m/none"]["events"], nlohmann::json::array());
    Process table({"modules"}, tmp_.path(), tmp_ / "proc");
    ASSERT_EQ(table.wait(), 0) << table.err();
    std::string out = table.out();
    // The newline in the pattern makes EVENTS the last column of the header.
    EXPECT_NE(out.find(" EVENTS\n"), std::string::npos) << out;
    // Each row is a regular expression: " +" allows any column padding, and a lone dash is a
    // literal one. The closing newline makes sure that no further event follows the expected ones.
    for (const char *row :
         {"m/two +connected +1 +- +- +basic,detail\n",
          "m/all +connected +1 +- +- +basic,detail,match-mac,match-ip,match-ipv6,match-multi-ip,"
          "match-multi-ipv6\n",
          "m/none +connected +1 +- +- +-\n"})
        EXPECT_TRUE(std::regex_search(out, std::regex(row))) << row << "\n" << out;
}

}  // namespace
}  // namespace ts::test::service
