// One collection through the real service: which module gets which event,
// what lands in the bundle, and how each event ends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "bundle/tarball.h"
#include "fake_module.h"
#include "kit/path_parts.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

using ts::svc::kBasic;
using ts::svc::kDetail;

// Drives whole collections with fake modules and compares what the modules received with what the
// manifest, bundle and archive record. A module declares its events as a mask in which bit n
// stands for event type n, so bit(3) is 8, and its handler answers each event with output and a
// completion, or deliberately without one. Each test waits until its modules are connected before
// it collects, since a collection works on connected modules. The resulting run gives the exit
// code, the paths and the parsed manifest to check.
constexpr std::uint32_t bit(std::int32_t code)
{
    return 1u << code;
}

class Collect : public ServiceTest {};

TEST_F(Collect, EachEventReachesTheModulesWhoseMaskDeclaresIt)
{
    // One row per fake module: the mask it declares and the event types it must then receive, in
    // order.
    struct Declared {
        const char *name;
        std::uint32_t mask;
        std::vector<std::int32_t> expected;
    };
    // A zero mask means no restriction and brings all seven types. bit(2) | bit(3) is 12 and
    // brings types 2 and 3, while bit 20 matches no event type, so that module must receive
    // nothing.
    const std::vector<Declared> table = {
        {"all/zero-mask", 0, {0, 1, 2, 3, 4, 5, 6}},
        {"only/basic", bit(kBasic), {0}},
        {"basic/detail", bit(kBasic) | bit(kDetail), {0, 1}},
        {"match/mac-ip", bit(2) | bit(3), {2, 3}},
        {"match/multi", bit(5) | bit(6), {5, 6}},
        {"match/v6", bit(4), {4}},
        {"other/bits", bit(20), {}},
    };
    // Held by pointer so that a growing vector does not move a module that is already running.
    std::vector<std::unique_ptr<FakeModule>> fakes;
    for (const Declared &d : table) {
        fakes.push_back(std::make_unique<FakeModule>(paths_, d.name, d.mask, answer("x\n")));
        wait_connected(d.name);
    }
    // A single collection asks for all seven event types at once, so differences between modules
    // come from their masks alone.
    CollectRun run =
        collect({"--basic", "--detail", "--mac", "00:1a:2b:3c:4d:5e", "--ip", "192.0.2.1", "--ipv6",
                 "2001:db8::1", "--multi-ip", "192.0.2.1,192.0.2.2", "--multi-ipv6", "::1,fe80::1",
                 "--timeout", "5"});
    ASSERT_EQ(run.exit, 0) << run.err;
    // The bundle is the modules' tech directory while it is being made,
    // under its partial name.
    const std::map<std::int32_t, std::string> bodies = {
        {0, ""},           {1, run.bundle + ".partial"}, {2, "00:1a:2b:3c:4d:5e"},
        {3, "192.0.2.1"},  {4, "2001:db8::1"},           {5, "192.0.2.1,192.0.2.2"},
        {6, "::1,fe80::1"}};
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Types are gathered in order of arrival and compared as a list, so a missing, repeated or
        // misplaced event fails. A type without a known body makes at() throw.
        std::vector<std::int32_t> got;
        for (const auto &e : fakes[i]->events()) {
            got.push_back(e.type);
            EXPECT_EQ(e.body, bodies.at(e.type)) << table[i].name;
        }
        EXPECT_EQ(got, table[i].expected) << table[i].name;
        nlohmann::json m = run.module(table[i].name);
        // Holds for "other/bits" too: a module that was sent nothing is still in the manifest,
        // with an empty event list.
        ASSERT_TRUE(m.is_object()) << table[i].name;
        ASSERT_EQ(m["events"].size(), table[i].expected.size()) << table[i].name;
        for (const auto &e : m["events"])
            EXPECT_EQ(e["status"], "completed") << table[i].name << " " << e["event"];
    }
}

TEST_F(Collect, OutputLandsInTheBundleAndTheArchiveByteForByte)
{
    std::string sent;
    for (int i = 0; i < 300; ++i)
        sent += std::string(1 + (i * 37) % 4096, static_cast<char>(i));
    FakeModule module(paths_, "pkg/mod", 0, [&sent](FakeModule &m, const FakeModule::Event &) {
        for (std::size_t pos = 0, i = 0; pos < sent.size(); ++i) {
            std::size_t n = std::min<std::size_t>(1 + (i * 37) % 4096, sent.size() - pos);
            m.output(std::string_view(sent).substr(pos, n));
            pos += n;
        }
        m.complete(ts::svc::kBasicCompletion);
    });
    wait_connected("pkg/mod");
    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    nlohmann::json e = run.event("pkg/mod", "basic");
    ASSERT_TRUE(e.is_object()) << run.manifest.dump(2);
    EXPECT_EQ(e["status"], "completed");
    EXPECT_EQ(e["completion"], 7);
    EXPECT_EQ(e["bytes"], sent.size());
    EXPECT_EQ(e["output"], "modules/pkg#mod/basic.txt");
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/pkg#mod/basic.txt"), sent);
    EXPECT_EQ(run.bundle.rfind(out_dir_ + "/techsupport-", 0), 0u) << run.out;
    EXPECT_EQ(run.archive, run.bundle + ".tar.gz") << run.out;
    std::map<std::string, std::string> archived;
    for (auto &entry : ts::svc::read_archive(run.bundle + ".tar.gz"))
        archived[entry.name] = entry.content;
    std::string top = ts::svc::name_of(run.bundle) + "/";
    EXPECT_EQ(archived[top + "modules/pkg#mod/basic.txt"], sent);
    EXPECT_EQ(archived[top + "manifest.json"], ts::test::read_file(run.bundle + "/manifest.json"));
    EXPECT_EQ(archived.size(), files_below(run.bundle).size());
}

TEST_F(Collect, DetailDumpFilesLandInThePreparedTechDirectory)
{
    FakeModule plain(paths_, "pkg/mod", bit(kDetail), answer("detail of pkg/mod\n"));
    FakeModule deep(paths_, "a/b/c", bit(kDetail), answer("deep\n"));
    FakeModule sysmon(
        paths_, "sysmon/collector", bit(kDetail), [](FakeModule &m, const FakeModule::Event &e) {
            std::string dump = dump_file_for(e.body, m.name());
            EXPECT_TRUE(ts::test::write_file(dump, "sysmon detail\n"));
            // A file that is not a dump file of this module is not listed as one.
            EXPECT_TRUE(ts::test::write_file(e.body + "/details/sysmon/collector/notes.txt", "x"));
            m.complete(ts::svc::kDetailCompletion, dump);
        });
    for (const char *name : {"pkg/mod", "a/b/c", "sysmon/collector"})
        wait_connected(name);
    CollectRun run = collect({"--detail"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"pkg/mod", {"details/pkg/mod/mod_20240131235959.log", "detail of pkg/mod\n"}},
        {"a/b/c", {"details/a/b/c/b/c_20240131235959.log", "deep\n"}},
        {"sysmon/collector",
         {"details/sysmon/collector/collector_20240131235959.log", "sysmon detail\n"}},
    };
    for (const auto &[name, file] : expected) {
        nlohmann::json e = run.event(name, "detail");
        ASSERT_TRUE(e.is_object()) << name;
        EXPECT_EQ(e["status"], "completed") << name;
        ASSERT_EQ(e["dump_files"].size(), 1u) << name << e.dump();
        EXPECT_EQ(e["dump_files"][0]["path"], file.first);
        EXPECT_EQ(e["dump_files"][0]["bytes"], file.second.size());
        EXPECT_EQ(ts::test::read_file(run.bundle + "/" + file.first), file.second);
    }
    EXPECT_EQ(run.event("sysmon/collector", "detail")["completion_body"],
              sysmon.events().at(0).body + "/" + expected.at("sysmon/collector").first);
}

TEST_F(Collect, EachEventEndsByCompletionTimeOutDisconnectionOrNoSpace)
{
    FakeModule done(paths_, "m/done", 0, answer("fine\n"));
    FakeModule silent(paths_, "m/silent", 0, never_complete("started\n"));
    FakeModule dies(paths_, "m/dies", 0, [](FakeModule &m, const FakeModule::Event &) {
        m.output("half of it");
        m.disconnect();
    });
    FakeModule full(paths_, "m/full", 0, [](FakeModule &m, const FakeModule::Event &e) {
        if (e.type == kDetail)
            m.complete(ts::svc::kDetailNoSpace, e.body);
        else
            m.complete(ts::svc::kBasicCompletion);
    });
    for (const char *name : {"m/done", "m/silent", "m/dies", "m/full"})
        wait_connected(name);
    auto started = std::chrono::steady_clock::now();
    CollectRun run = collect({"--basic", "--detail", "--timeout", "1"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find("some modules did not complete"), std::string::npos) << run.err;
    // The silent module costs one time-out per event, nothing like the
    // default 200 seconds.
    EXPECT_LT(took, std::chrono::seconds(15));
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"m/done", "basic", "completed"},    {"m/done", "detail", "completed"},
        {"m/silent", "basic", "timed_out"},  {"m/silent", "detail", "timed_out"},
        {"m/dies", "basic", "disconnected"}, {"m/dies", "detail", "disconnected"},
        {"m/full", "basic", "completed"},    {"m/full", "detail", "no_space"},
    };
    for (const auto &[name, event, status] : expected)
        EXPECT_EQ(run.event(name, event)["status"], status) << name << " " << event;
    EXPECT_EQ(run.event("m/dies", "basic")["bytes"], 10);
    EXPECT_EQ(run.event("m/dies", "detail")["sent"], false);
    EXPECT_EQ(run.event("m/full", "detail")["completion"], 9);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/m#silent/basic.txt"), "started\n");
    // What the service remembers of each module's last event.
    std::map<std::string, nlohmann::json> listed;
    for (const auto &m : modules())
        listed[m["name"]] = m;
    EXPECT_EQ(listed["m/silent"]["last_event"], "detail");
    EXPECT_EQ(listed["m/silent"]["last_result"], "timed_out");
    EXPECT_EQ(listed["m/dies"]["state"], "reconnecting");
}

TEST_F(Collect, OnlyTheNamedModules)
{
    FakeModule a(paths_, "pick/a", 0, answer("a\n"));
    FakeModule b(paths_, "pick/b", 0, answer("b\n"));
    wait_connected("pick/a");
    wait_connected("pick/b");
    // No event option is given, and the chosen module still receives exactly one event.
    CollectRun run = collect({"--module", "pick/b"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(a.events().empty());
    EXPECT_EQ(b.events().size(), 1u);
    // A module left out by the selection has no manifest entry, unlike a selected one whose mask
    // matches nothing.
    EXPECT_TRUE(run.module("pick/a").is_null());
    // An unknown name is an error that fails the request, not an empty selection that yields an
    // empty bundle.
    CollectRun unknown = collect({"--module", "pick/none"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_NE(unknown.err.find("no connected module named 'pick/none'"), std::string::npos)
        << unknown.err;
}

}  // namespace
}  // namespace ts::test::service
