// The service with real module processes on the module library: the
// example module in C and a test module whose answers a test chooses.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "client/control_client.h"
#include "kit/unix_socket.h"
#include "sandbox.h"
#include "service_harness.h"

namespace ts::test::service {
namespace {

class RealModules : public ServiceTest {
protected:
    std::unique_ptr<Process> run(const std::vector<std::string> &argv)
    {
        return std::make_unique<Process>(Process::Program{}, argv, tmp_.path(), tmp_ / "proc");
    }
    std::unique_ptr<Process> test_module(const std::string &name, const std::string &mode,
                                         const std::vector<int> &events = {})
    {
        std::vector<std::string> argv = {TEST_MODULE_BIN, name, mode};
        for (int e : events)
            argv.push_back(std::to_string(e));
        return run(argv);
    }
};

TEST_F(RealModules, TheExampleModuleRegistersAgainAfterTheServiceRestarts)
{
    auto example = run({EXAMPLE_MODULE_BIN, "--name", "ex#one", "--event", "basic", "--storage"});
    wait_connected("ex/one");
    nlohmann::json m = modules()[0];
    EXPECT_EQ(m["pid"], example->pid());
    EXPECT_EQ(m["mask"], 1);
    EXPECT_EQ(m["tech_times"], 1);
    stop_service();
    start_service();
    // The library tries again every five seconds.
    for (int i = 0; i < 150 && modules().empty(); ++i)
        ::usleep(100000);
    wait_connected("ex/one");
    CollectRun run = collect({"--basic", "--timeout", "5"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::string text = ts::test::read_file(run.bundle + "/modules/ex#one/basic.txt").value_or("");
    EXPECT_NE(text.find("\r\n------------------ ex/one ------------------\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("eth0  link 00:1a:2b:3c:4d:5e"), std::string::npos) << text;
    EXPECT_EQ(run.event("ex/one", "basic")["bytes"], text.size());
}

TEST_F(RealModules, EventsReachTheModulesThatDeclaredThem)
{
    auto basic = test_module("t/basic", "answer", {0});
    auto detail = test_module("t/detail", "answer", {1});
    auto match = test_module("t/match", "answer", {2, 3});
    auto all = run({EXAMPLE_MODULE_BIN, "--name", "ex#all", "--storage"});
    for (const char *name : {"t/basic", "t/detail", "t/match", "ex/all"})
        wait_connected(name);
    CollectRun run = collect({"--basic", "--detail", "--mac", "00:1a:2b:3c:4d:5e", "--ip",
                              "192.0.2.1", "--timeout", "10"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::map<std::string, std::vector<std::string>> expected = {
        {"t/basic", {"basic"}},
        {"t/detail", {"detail"}},
        {"t/match", {"match-mac", "match-ip"}},
        {"ex/all", {"basic", "detail", "match-mac", "match-ip"}},
    };
    for (const auto &[name, events] : expected) {
        nlohmann::json m = run.module(name);
        ASSERT_TRUE(m.is_object()) << name;
        std::vector<std::string> got;
        for (const auto &e : m["events"]) {
            got.push_back(e["event"]);
            EXPECT_EQ(e["status"], "completed") << name << " " << e["event"];
        }
        EXPECT_EQ(got, events) << name;
    }
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/t#match/match-mac.txt"),
              "module t/match got event 2 body [00:1a:2b:3c:4d:5e]\n");
    // The library wrote the detail output into the directory the service
    // prepared, named as it names dump files.
    nlohmann::json d = run.event("t/detail", "detail");
    ASSERT_EQ(d["dump_files"].size(), 1u) << d.dump();
    std::string path = d["dump_files"][0]["path"];
    EXPECT_TRUE(std::regex_match(path, std::regex("details/t/detail/detail_[0-9]{14}\\.log")))
        << path;
    EXPECT_EQ(ts::test::read_file(run.bundle + "/" + path),
              "module t/detail got event 1 body [" + run.bundle + ".partial]\n");
    EXPECT_EQ(d["bytes"], 0);
    nlohmann::json ex = run.event("ex/all", "detail");
    ASSERT_EQ(ex["dump_files"].size(), 1u);
    EXPECT_GT(ex["dump_files"][0]["bytes"], 10000);
}

TEST_F(RealModules, SilentHungAndKilledModulesDoNotHoldUpTheOthers)
{
    auto fine = test_module("t/fine", "answer");
    auto silent = test_module("t/silent", "never");
    auto hung = test_module("t/hung", "hang");
    for (const char *name : {"t/fine", "t/silent", "t/hung"})
        wait_connected(name);
    auto p = start_collect({"--basic", "--timeout", "6"});
    // The hung module has printed and sits in its callback: kill it there.
    for (int i = 0; i < 500 && !ts::test::exists(tmp_ / "hanging"); ++i)
        ::usleep(10000);
    ASSERT_TRUE(ts::test::exists(tmp_ / "hanging"));
    hung->signal(SIGKILL);
    CollectRun run = finish_collect(*p, 40);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.event("t/fine", "basic")["status"], "completed");
    EXPECT_EQ(run.event("t/silent", "basic")["status"], "timed_out");
    EXPECT_EQ(run.event("t/hung", "basic")["status"], "disconnected");
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/t#hung/basic.txt"),
              "module t/hung got event 0 body []\n");
    // A fine module's event ends with its completion, not with the others.
    EXPECT_LT(run.event("t/fine", "basic")["duration_ms"], 5000);
}

// A module stuck in its callback holds the collection no longer than the
// deadline, and is sent none of its other events.
TEST_F(RealModules, AHungModuleHoldsTheCollectionNoLongerThanItsDeadline)
{
    auto fine = test_module("t/fine", "answer");
    auto hung = test_module("t/hung", "hang");
    wait_connected("t/fine");
    wait_connected("t/hung");
    auto started = std::chrono::steady_clock::now();
    CollectRun run = collect({"--basic", "--detail", "--timeout", "60", "--global-timeout", "3"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.exit, 2) << run.err;
    // The bundle whole within a second of the deadline, by the service's
    // clock. The program's start and end around it take their time on a
    // loaded machine (the sanitizers' suite): bounded only well below the
    // 60 s that waiting for the events' timeout would take.
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 30.0);
    EXPECT_LT(run.manifest["totals"]["duration_ms"], 4000);
    EXPECT_EQ(run.event("t/fine", "basic")["status"], "completed");
    EXPECT_EQ(run.event("t/fine", "detail")["status"], "completed");
    for (const char *event : {"basic", "detail"}) {
        EXPECT_EQ(run.event("t/hung", event)["status"], "timed_out") << event;
        EXPECT_EQ(run.event("t/hung", event)["reason"], "the collection's deadline of 3 s passed");
    }
    EXPECT_EQ(run.event("t/hung", "detail")["sent"], false);
    EXPECT_TRUE(ts::test::exists(run.archive)) << run.out;

    // Its own time-out instead: its detail event is skipped.
    CollectRun skipped = collect({"--basic", "--detail", "--module", "t/hung", "--timeout", "1"});
    EXPECT_EQ(skipped.exit, 2) << skipped.err;
    EXPECT_EQ(skipped.event("t/hung", "basic")["status"], "timed_out");
    EXPECT_EQ(skipped.event("t/hung", "detail")["status"], "skipped");
    EXPECT_EQ(skipped.event("t/hung", "detail")["reason"], "timed out on basic");
}

TEST(RealModulesNoSpace, ADetailEventOnAFullFileSystemEndsInNoSpace)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &box) {
        ts::test::TempDir tmp;
        std::string out = tmp / "data";
        ASSERT_TRUE(box.tmpfs(out, 256 * 1024));
        ::mkdir((tmp / "proc").c_str(), 0755);
        ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(tmp.path());
        Process service({"serve"}, tmp.path(), tmp / "proc");
        for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
            ::usleep(10000);
        Process module(Process::Program{}, {TEST_MODULE_BIN, "t/small", "answer", "1"}, tmp.path(),
                       tmp / "proc");
        for (int i = 0; i < 500 && ts::svc::fetch_modules(paths).empty(); ++i)
            ::usleep(10000);
        // After a detail event below a "data" path the module keeps 1024
        // thousand bytes free there, more than this file system has: the
        // next detail event's text is refused and reported as no space.
        Process first({"collect", "--detail", "--timeout", "20", "--out", out}, tmp.path(),
                      tmp / "proc");
        EXPECT_EQ(first.wait(40), 0) << first.err();
        Process collect({"collect", "--detail", "--timeout", "20", "--out", out}, tmp.path(),
                        tmp / "proc");
        EXPECT_EQ(collect.wait(40), 2) << collect.err();
        std::string bundle = bundle_paths(collect.out()).bundle;
        nlohmann::json manifest = read_json(bundle + "/manifest.json");
        ASSERT_TRUE(manifest.is_object()) << collect.out() << collect.err();
        nlohmann::json e = manifest["modules"][0]["events"][0];
        EXPECT_EQ(e["status"], "no_space") << e.dump();
        EXPECT_EQ(e["completion"], 9);
        EXPECT_EQ(e["completion_body"], bundle + ".partial");
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(10), 0);
    });
}

// `techsupport demo` on an empty machine: its own TMPDIR, service and
// example modules, three collections and their bundles.
TEST(Demo, RunsThreeCollectionsToBundles)
{
    // A short TMPDIR (below /var/tmp rather than the build tree), as the
    // demo's registered file names must fit the 60 characters of a
    // registration.
    std::optional<ts::test::TempDir> made;
    {
        ts::test::ScopedEnv scratch("TS_TEST_SCRATCH", std::nullopt);
        made.emplace();
    }
    ts::test::TempDir &tmp = *made;
    ::mkdir((tmp / "proc").c_str(), 0755);
    Process demo({"demo", "--module-program", EXAMPLE_MODULE_BIN}, tmp.path(), tmp / "proc");
    ASSERT_EQ(demo.wait(120), 0) << demo.out() << demo.err();
    std::string out = demo.out();
    // A table per collection, below its title and before the next empty
    // line; the detail events' dump files are counted with their bytes.
    for (const char *row :
         {"basic collection:\n([^\n]+\n)*?demo/sysmon +basic +completed +[1-9][0-9]* +0 +0 ",
          "detail collection:\n([^\n]+\n)*?demo/netd +detail +completed +0 +[1-9][0-9]* +1 ",
          "match collection:\n([^\n]+\n)*?demo/netd +match-mac +completed ",
          "match collection:\n([^\n]+\n)*?demo/store +match-ip +completed "})
        EXPECT_TRUE(std::regex_search(out, std::regex(row))) << row << "\n" << out;
    std::map<std::string, nlohmann::json> manifests;
    std::smatch m;
    std::regex bundle_line("(basic|detail|match) +bundle (/[^\\n]+)\\.tar\\.gz");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), bundle_line);
         it != std::sregex_iterator(); ++it) {
        std::string dir = (*it)[2];
        EXPECT_TRUE(ts::test::exists(dir + ".tar.gz"));
        manifests[(*it)[1]] = read_json(dir + "/manifest.json");
    }
    ASSERT_EQ(manifests.size(), 3u) << out;
    auto module = [&](const std::string &run, const std::string &name) {
        for (const auto &mod : manifests[run]["modules"])
            if (mod["name"] == name)
                return mod;
        return nlohmann::json();
    };
    // The sysmon module names its dump file in its completion.
    nlohmann::json sysmon = module("detail", "demo/sysmon")["events"][0];
    ASSERT_EQ(sysmon["dump_files"].size(), 1u) << sysmon.dump();
    EXPECT_NE(sysmon.value("completion_body", "").find("/details/demo/sysmon/sysmon_"),
              std::string::npos);
    // Files registered before and after the module registered, and the
    // example's device-intelligence and experience-collection texts.
    std::map<std::string, std::string> kinds;
    for (const char *run : {"basic", "detail", "match"})
        for (const char *name : {"demo/netd", "demo/store"}) {
            nlohmann::json entry = module(run, name);
            for (const auto &f : entry["files"])
                if (f["status"] == "copied")
                    kinds[std::string(name) + " " + f["kind"].get<std::string>()] = f["path"];
        }
    for (const char *want : {"demo/netd registered", "demo/store registered",
                             "demo/store dev_intell", "demo/store exper_collect"})
        EXPECT_EQ(kinds.count(want), 1u) << want << " in " << module("basic", "demo/store").dump(2);
}

}  // namespace
}  // namespace ts::test::service
