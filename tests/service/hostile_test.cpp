// Modules and users that do not play by the rules, and collections cut short.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "client/control_client.h"
#include "fake_module.h"
#include "kit/unix_socket.h"
#include "sandbox.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

// Runs collections against fake modules that send garbage, stall, flood or vanish, and judges the
// service by the collector's exit code, the event statuses in the manifest and the files on disk.
// A test connects its FakeModule objects first, then either runs collect() to its end or uses
// start_collect(), wait_for_err() and finish_collect() when it has to act in the middle of a run.
// Exit 0 goes with a full result, 2 with a partial one, 3 with a refusal because another
// collection runs, 4 with a full disk and 1 with bad arguments or no service. FullDisk stands
// outside the fixture and builds its own service in a sandbox.
class Hostile : public ServiceTest {
protected:
    // Waits until proc has written `text` to its standard error.
    void wait_for_err(const Process &p, const std::string &text)
    {
        // Up to 1000 looks, 10 ms apart, so about ten seconds before giving up.
        for (int i = 0; i < 1000 && p.err().find(text) == std::string::npos; ++i)
            ::usleep(10000);
        // The loop ends alike on success and on running out of tries, so this second look decides.
        // A fatal failure here leaves only the helper, not the test that called it.
        ASSERT_NE(p.err().find(text), std::string::npos) << p.err();
    }
};

TEST_F(Hostile, BrokenModulesHoldUpNobodyAndWriteNothingOutsideTheBundle)
{
    // The fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::string garbage(100000, '\0');
    for (char &c : garbage)
        c = static_cast<char>(rng());
    // The replies hold garbage and flood by reference. Both are declared before fakes, so they are
    // destroyed after the modules that use them.
    std::string flood(4096, 'f');
    std::vector<std::unique_ptr<FakeModule>> fakes;
    // Each module is connected before the next is made. The pointers keep every FakeModule at one
    // address while the vector grows.
    auto add = [&](const char *name, FakeModule::Reply reply) {
        fakes.push_back(std::make_unique<FakeModule>(paths_, name, 0, std::move(reply)));
        wait_connected(name);
    };
    add("bad/garbage", [&](FakeModule &m, const FakeModule::Event &) { m.raw(garbage); });
    add("bad/huge-length", [](FakeModule &m, const FakeModule::Event &) {
        m.raw(ts::svc::encode_header(0, 0x7fffffff));
    });
    // The header announces 100 bytes and 4 follow, so the message stays 96 bytes short and the
    // event can only time out.
    add("bad/half-message", [](FakeModule &m, const FakeModule::Event &) {
        m.raw(ts::svc::encode_header(0, 100) + "only");
    });
    // For the basic event, two completions that do not match come before the output and the one
    // that counts.
    add("bad/stray", [](FakeModule &m, const FakeModule::Event &) {
        m.complete(ts::svc::kDetailCompletion);  // not the event it was sent
        m.complete(42);
        m.output("then the real answer\n");
        m.complete(ts::svc::kBasicCompletion);
        m.complete(ts::svc::kBasicCompletion);  // once more, for nothing
    });
    add("bad/flood", [&](FakeModule &m, const FakeModule::Event &) {
        for (int i = 0; i < 5000; ++i)  // 20 MB, and never a completion
            m.output(flood);
    });
    add("../../escape", answer("from above\n"));
    add("/abs/../x", answer("abs\n"));
    add("..", answer("dots\n"));
    // This one has to be added last: fakes.back() below means good/module.
    add("good/module", answer("all is well\n"));
    // Before any event: a completion out of the blue.
    fakes.back()->complete(ts::svc::kBasicCompletion);

    CollectRun run = collect({"--basic", "--detail", "--timeout", "2"});
    EXPECT_EQ(run.exit, 2) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out << run.err;
    EXPECT_EQ(run.event("good/module", "basic")["status"], "completed");
    EXPECT_EQ(run.event("good/module", "detail")["status"], "completed");
    EXPECT_EQ(run.event("bad/stray", "basic")["status"], "completed");
    // "then the real answer" is 20 characters and the newline makes 21; the stray completions add
    // nothing to the count.
    EXPECT_EQ(run.event("bad/stray", "basic")["bytes"], 21);
    // The two completions ahead of the answer are certain to be counted. The bound is a lower one
    // because more strays follow.
    EXPECT_GE(run.module("bad/stray")["ignored_messages"], 2);
    EXPECT_EQ(run.event("bad/flood", "basic")["status"], "timed_out");
    EXPECT_EQ(run.event("bad/half-message", "basic")["status"], "timed_out");
    // Garbage and impossible lengths end the connection.
    EXPECT_EQ(run.event("bad/huge-length", "basic")["status"], "disconnected");
    for (const char *name : {"../../escape", "/abs/../x", ".."}) {
        nlohmann::json m = run.module(name);
        ASSERT_TRUE(m.is_object()) << name;
        std::string dir = m["dir"];
        EXPECT_EQ(dir.rfind("modules/", 0), 0u) << dir;
        // Position 8 is just past "modules/", so a slash from there on would mean that the
        // module's name had made a deeper directory.
        EXPECT_EQ(dir.find('/', 8), std::string::npos) << dir;
        EXPECT_EQ(m["events"][0]["status"], "completed") << name;
        EXPECT_TRUE(m["detail_dir"].is_null()) << name;
    }
    // In "../../escape" the leading dot becomes %2E and each slash becomes #, which leaves one
    // harmless-looking component: %2E. # .. # escape, without the spaces.
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/%2E.#..#escape/basic.txt"),
              "from above\n");
    // Only the bundle and its archive appeared next to it, and nothing
    // beside the service's own files in the runtime directory.
    std::vector<std::string> out = files_below(out_dir_);
    // The substr drops out_dir_ and its slash. What remains is a prefix of the bundle's own files
    // and of the archive, whose name is the bundle's plus .tar.gz.
    for (const std::string &f : out)
        EXPECT_TRUE(f.rfind(run.bundle.substr(out_dir_.size() + 1), 0) == 0) << f;
    // The message is built only when the check fails, which is when there is a first element to
    // show.
    EXPECT_TRUE(files_below(tmp_ / "mng").empty()) << files_below(tmp_ / "mng")[0];
    // And the service is still there for the next collection.
    CollectRun again = collect({"--basic", "--module", "good/module"});
    EXPECT_EQ(again.exit, 0) << again.err;
}

TEST_F(Hostile, ASecondCollectionWhileOneRunsIsRefused)
{
    FakeModule slow(paths_, "slow/mod", 0, never_complete());
    wait_connected("slow/mod");
    auto first = start_collect({"--timeout", "3"});
    // The first collection must be under way before the second asks, or the second could be the
    // one that is accepted. The 0/1 also shows that naming no event asks for a single one.
    wait_for_err(*first, "PROGRESS 0/1");
    CollectRun second = collect({"--basic"});
    EXPECT_EQ(second.exit, 3);
    EXPECT_NE(second.err.find("another collection is running"), std::string::npos) << second.err;
    EXPECT_TRUE(second.manifest.is_null());
    CollectRun done = finish_collect(*first);
    EXPECT_EQ(done.exit, 2) << done.err;
    EXPECT_EQ(done.event("slow/mod", "basic")["status"], "timed_out");
    // Exit 2 and not 3: the finished collection no longer blocks a new one, which then times out
    // on the same silent module.
    EXPECT_EQ(collect({"--basic", "--timeout", "1"}).exit, 2);
}

TEST_F(Hostile, InterruptingTheCollectorStillWritesThePartialBundle)
{
    FakeModule slow(paths_, "slow/mod", 0, never_complete("partial text\n"));
    FakeModule quick(paths_, "quick/mod", 0, answer("whole\n"));
    wait_connected("slow/mod");
    wait_connected("quick/mod");
    auto p = start_collect({"--basic", "--detail"});
    // Two modules with two events each make 4. quick/mod finishes both of its own while slow/mod
    // hangs in its first, so 2/4 is a fixed point at which to interrupt.
    wait_for_err(*p, "PROGRESS 2/4");
    p->signal(SIGINT);
    CollectRun run = finish_collect(*p, 20);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find("collection interrupted: cancelled by the requester"), std::string::npos)
        << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;
    EXPECT_EQ(run.manifest["interrupted"], "cancelled by the requester");
    EXPECT_EQ(run.event("quick/mod", "detail")["status"], "completed");
    EXPECT_EQ(run.event("slow/mod", "basic")["status"], "interrupted");
    // The detail event was still waiting behind the basic one, so it never went out.
    EXPECT_EQ(run.event("slow/mod", "detail")["sent"], false);
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/slow#mod/basic.txt"), "partial text\n");
    EXPECT_TRUE(ts::test::exists(run.bundle + ".tar.gz"));
}

TEST_F(Hostile, StoppingTheServiceDuringACollectionFinishesItsBundle)
{
    FakeModule slow(paths_, "slow/mod", 0, never_complete());
    wait_connected("slow/mod");
    auto p = start_collect({"--basic"});
    wait_for_err(*p, "PROGRESS 0/1");
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(20), 0) << service_->err();
    service_.reset();
    CollectRun run = finish_collect(*p, 20);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.manifest["interrupted"], "the service was stopped");
    EXPECT_FALSE(ts::test::exists(paths_.module_socket));
}

TEST_F(Hostile, ArgumentsNoServiceCouldUseAreRefusedBeforeAnythingIsSent)
{
    FakeModule m(paths_, "pkg/mod", 0, answer("x"));
    wait_connected("pkg/mod");
    // In turn: an address one group short, an octet above 255, an IPv4 address for IPv6, empty
    // list items, a zero and a non-numeric timeout, a repeated option, an unknown one and one
    // without its value.
    const std::vector<std::vector<std::string>> bad = {
        {"--mac", "00:11:22:33:44"}, {"--ip", "300.1.1.1"}, {"--ipv6", "1.2.3.4"},
        {"--multi-ip", "1.2.3.4,,"}, {"--timeout", "0"},    {"--timeout", "x"},
        {"--basic", "--basic"},      {"--frobnicate"},      {"--out"},
    };
    for (const auto &args : bad) {
        // Started directly because collect() adds --out and a directory itself, and the last case
        // needs --out to stay without a value.
        Process p(
            [&] {
                std::vector<std::string> a = {"collect"};
                a.insert(a.end(), args.begin(), args.end());
                return a;
            }(),
            tmp_.path(), tmp_ / "proc");
        EXPECT_EQ(p.wait(), 1) << args[0];
        EXPECT_NE(p.err().find("; try 'techsupport collect --help'"), std::string::npos)
            << args[0] << p.err();
    }
    // The module was connected all along, so an empty list shows that the collector refused the
    // arguments by itself.
    EXPECT_TRUE(m.events().empty());
    // Without a service there is nothing to collect from.
    stop_service();
    CollectRun none = collect({"--basic"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_NE(none.err.find("no service at"), std::string::npos) << none.err;
}

// The bundle's file system fills up while output arrives: the collection
// ends, with what could be written and a clear message, never exit 0.
TEST(FullDisk, EndsTheCollectionWithAPartialBundleAndAClearMessage)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &box) {
        SmallDiskService disk(box, 512 * 1024);
        const ts::test::TempDir &tmp = disk.tmp;
        const std::string &out = disk.out;
        const ts::svc::RuntimePaths &paths = disk.paths;
        std::string chunk(4096, 'z');
        // 1024 chunks of 4096 bytes are eight times what the disk holds.
        FakeModule big(paths, "big/mod", 0, [&chunk](FakeModule &m, const FakeModule::Event &) {
            for (int i = 0; i < 1024; ++i)  // 4 MB into 512 KB
                m.output(chunk);
            m.complete(ts::svc::kBasicCompletion);
        });
        // This module would hold the collection open until its 30 second timeout, so exit 4 shows
        // that the full disk ended it.
        FakeModule small(paths, "small/mod", 0, never_complete());
        // There is no fixture here to wait for connections, so the test asks the service until it
        // lists both modules, for about five seconds.
        for (int i = 0; i < 500 && ts::svc::fetch_modules(paths).size() < 2; ++i)
            ::usleep(10000);
        Process collect({"collect", "--basic", "--timeout", "30", "--out", out}, tmp.path(),
                        tmp / "proc");
        EXPECT_EQ(collect.wait(30), 4) << collect.err();
        EXPECT_NE(collect.err().find("the bundle is incomplete"), std::string::npos)
            << collect.err();
        EXPECT_NE(collect.err().find("No space left on device"), std::string::npos)
            << collect.err();
        std::string bundle = bundle_paths(collect.out()).bundle;
        EXPECT_EQ(bundle.rfind(out + "/techsupport-", 0), 0u) << collect.out();
        EXPECT_FALSE(ts::test::exists(bundle + ".tar.gz"));
        // Its output could not all be written: the event is not completed,
        // though the module went on to send its completion.
        CollectRun run;
        // Only the manifest is filled in, which is enough for event() to look up a status.
        run.manifest = read_json(bundle + "/manifest.json");
        EXPECT_NE(run.event("big/mod", "basic")["status"], "completed") << run.manifest.dump();
        disk.stop();
    });
}

}  // namespace
}  // namespace ts::test::service

namespace ts::test::service {
namespace {

// More modules than the service has descriptors for: the ones it cannot
// take are turned away, and it keeps serving the others.
TEST_F(Hostile, OutOfDescriptorsTurnsModulesAwayAndKeepsServing)
{
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs prlimit(1)";
    stop_service();
    // Soft and hard limit are set alike, so an unprivileged service cannot raise its own.
    start_service_under({"/usr/bin/prlimit", "--nofile=24:24"});
    Process &limited = *service_;
    constexpr int k_modules = 30;
    std::vector<std::unique_ptr<FakeModule>> fakes;
    fakes.reserve(k_modules);
    // No waiting for each connection here, since some of the 30 are meant to be turned away.
    for (int i = 0; i < k_modules; ++i)
        fakes.push_back(
            std::make_unique<FakeModule>(paths_, "many/m" + std::to_string(i), 0, answer("x")));
    for (int i = 0; i < 500 && limited.err().find("out of file descriptors") == std::string::npos;
         ++i)
        ::usleep(10000);
    EXPECT_NE(limited.err().find("out of file descriptors"), std::string::npos) << limited.err();
    // Room again (a few modules leave little to spare in 24 descriptors):
    // the service answers and collects from those it took.
    fakes.erase(fakes.begin() + 3, fakes.end());
    std::size_t listed = 0;
    // The departures are noticed over time, so the count is taken afresh on each pass until it is
    // down to 3. A fetch that throws while descriptors are still short goes to the next pass, and
    // continue still runs the sleep.
    for (int i = 0; i < 500; ++i, ::usleep(10000)) {
        listed = 0;
        try {
            for (const auto &m : ts::svc::fetch_modules(paths_))
                listed += m["state"] == "connected";
        } catch (const std::exception &) {
            continue;
        }
        if (listed <= 3)
            break;
    }
    EXPECT_EQ(listed, 3u);
    CollectRun run = collect({"--basic", "--timeout", "5"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.manifest["modules"].size(), listed);
}

}  // namespace
}  // namespace ts::test::service
