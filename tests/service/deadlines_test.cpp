// A collection that a stuck module cannot hold up: the whole collection's
// deadline, the other events of a module that timed out skipped (or, on
// request, each waited for), and time-outs chosen per module by name or
// pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "fake_module.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Deadlines : public ServiceTest {};

TEST_F(Deadlines, AtTheDeadlineEveryPendingEventEndsTimedOutAndTheBundleIsFinished)
{
    FakeModule fine(paths_, "d/fine", 0, answer("fine\n"));
    FakeModule hung(paths_, "d/hung", 0, never_complete("started\n"));
    wait_connected("d/fine");
    wait_connected("d/hung");
    auto started = Clock::now();
    CollectRun run = collect({"--basic", "--detail", "--mac", "00:1a:2b:3c:4d:5e", "--timeout",
                              "60", "--global-timeout", "2"});
    double took = seconds_since(started);
    EXPECT_EQ(run.exit, 2) << run.err;
    // The deadline, then the bundle's completion: within a second of it by
    // the service's clock. The program's start and end around it, on a
    // loaded machine, only well below the 60 s of the events' timeout.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 30.0);
    ASSERT_TRUE(run.manifest.is_object()) << run.out << run.err;
    EXPECT_GE(run.manifest["totals"]["duration_ms"], 2000);
    EXPECT_LT(run.manifest["totals"]["duration_ms"], 3000);
    EXPECT_TRUE(ts::test::exists(run.archive)) << run.out;
    EXPECT_EQ(run.manifest["global_timeout_s"], 2);
    const std::string reason = "the collection's deadline of 2 s passed";
    const std::vector<std::tuple<std::string, bool, std::string>> hung_events = {
        {"basic", true, "timed_out"},
        {"detail", false, "timed_out"},
        {"match-mac", false, "timed_out"}};
    for (const auto &[event, sent, status] : hung_events) {
        nlohmann::json e = run.event("d/hung", event);
        EXPECT_EQ(e["status"], status) << event;
        EXPECT_EQ(e["sent"], sent) << event;
        EXPECT_EQ(e["reason"], reason) << event;
    }
    EXPECT_GE(run.event("d/hung", "basic")["duration_ms"], 2000);
    for (const char *event : {"basic", "detail", "match-mac"})
        EXPECT_EQ(run.event("d/fine", event)["status"], "completed") << event;
    EXPECT_EQ(run.manifest["totals"]["statuses"]["timed_out"], 3);
    EXPECT_EQ(hung.events().size(), 1u);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/d#hung/basic.txt"), "started\n");
    EXPECT_NE(run.err.find("some modules did not complete"), std::string::npos) << run.err;
}

TEST_F(Deadlines, AModuleThatTimedOutHasItsOtherEventsSkippedUnlessAskedNotTo)
{
    FakeModule fine(paths_, "s/fine", 0, answer("fine\n"));
    FakeModule hung(paths_, "s/hung", 0, never_complete());
    wait_connected("s/fine");
    wait_connected("s/hung");
    const std::vector<std::string> events = {"--basic",   "--detail",  "--ip",
                                             "192.0.2.1", "--timeout", "1"};
    auto started = Clock::now();
    CollectRun skipped = collect(events);
    double skipping = seconds_since(started);
    EXPECT_EQ(skipped.exit, 2) << skipped.err;
    // Skipping spares the two other timeouts: by the service's clock, under
    // the three seconds that waiting for each would take.
    EXPECT_LT(skipped.manifest["totals"]["duration_ms"], 2500);
    EXPECT_LT(skipping, 30.0);
    EXPECT_EQ(skipped.event("s/hung", "basic")["status"], "timed_out");
    EXPECT_EQ(skipped.event("s/hung", "basic")["reason"], nullptr);
    for (const char *event : {"detail", "match-ip"}) {
        nlohmann::json e = skipped.event("s/hung", event);
        EXPECT_EQ(e["status"], "skipped") << event;
        EXPECT_EQ(e["sent"], false) << event;
        EXPECT_EQ(e["reason"], "timed out on basic") << event;
        EXPECT_EQ(skipped.event("s/fine", event)["status"], "completed") << event;
    }
    EXPECT_EQ(hung.events().size(), 1u);
    EXPECT_EQ(skipped.manifest["totals"]["statuses"]["skipped"], 2);
    EXPECT_EQ(skipped.manifest["totals"]["saved_ms"], 2000);
    EXPECT_NE(skipped.out.find("skipped 2 events of modules that had timed out, sparing up to "
                               "2.000s of waiting\n"),
              std::string::npos)
        << skipped.out;

    started = Clock::now();
    CollectRun waited = collect([&] {
        auto args = events;
        args.push_back("--no-skip");
        return args;
    }());
    EXPECT_GE(seconds_since(started), 3.0);
    EXPECT_EQ(waited.exit, 2) << waited.err;
    for (const char *event : {"basic", "detail", "match-ip"}) {
        EXPECT_EQ(waited.event("s/hung", event)["status"], "timed_out") << event;
        EXPECT_EQ(waited.event("s/hung", event)["sent"], true) << event;
    }
    EXPECT_EQ(waited.manifest["skip_after_timeout"], false);
    EXPECT_EQ(waited.manifest["totals"]["statuses"]["skipped"], 0);
    EXPECT_EQ(waited.out.find("skipped "), std::string::npos) << waited.out;
    EXPECT_EQ(hung.events().size(), 4u);
}

TEST_F(Deadlines, ATimeOutPerModuleByNameOrPatternTheLastThatMatchesWins)
{
    FakeModule fast(paths_, "fast/a", 0x1, never_complete());
    FakeModule slow(paths_, "slow/b", 0x1, never_complete());
    FakeModule other(paths_, "other", 0x1, answer("x\n"));
    for (const char *name : {"fast/a", "slow/b", "other"})
        wait_connected(name);
    CollectRun run = collect({"--timeout", "30", "--module-timeout", "*/*=2", "--module-timeout",
                              "fast/*=1", "--global-timeout", "20"});
    EXPECT_EQ(run.exit, 2) << run.err;
    const std::map<std::string, int> timeouts = {{"fast/a", 1}, {"slow/b", 2}, {"other", 30}};
    for (const auto &[name, seconds] : timeouts)
        EXPECT_EQ(run.module(name)["timeout_s"], seconds) << name;
    for (const char *name : {"fast/a", "slow/b"}) {
        nlohmann::json e = run.event(name, "basic");
        EXPECT_EQ(e["status"], "timed_out") << name;
        int ms = timeouts.at(name) * 1000;
        EXPECT_GE(e["duration_ms"], ms) << name;
        EXPECT_LT(e["duration_ms"], ms + 800) << name;
    }
    // A pattern that matches no connected module is an error, not a no-op.
    CollectRun typo = collect({"--module-timeout", "fsat/*=1"});
    EXPECT_EQ(typo.exit, 1);
    EXPECT_NE(typo.err.find("--module-timeout: no connected module named 'fsat/*' (connected: "
                            "fast/a, slow/b, other)"),
              std::string::npos)
        << typo.err;
}

}  // namespace
}  // namespace ts::test::service
