// File systems that fill up under a running module: the tech directory of
// a detail event, and the collection root under collection writes. Each on
// a small tmpfs in the device sandbox, at a path without "data" or "tmp" in
// it (those would set a free-space minimum, and the event would be refused
// before any write could fail). The module must live through it, report
// what it lost as the library documents, and work normally once the space
// is back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "client/control_client.h"
#include "kit/unix_socket.h"
#include "reliability_harness.h"
#include "sandbox.h"
#include "test_files.h"

namespace ts::test::reliability {
namespace {

using ts::test::service::Process;

// Fills dir with a file of `bytes` zeros, or until the file system is full
// when bytes is 0.
void fill(const std::string &path, std::size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    for (std::size_t done = 0; bytes == 0 || done < bytes; done += block.size())
        if (!out.write(block.data(),
                       static_cast<std::streamsize>(
                           bytes == 0 ? block.size() : std::min(block.size(), bytes - done))))
            break;
}

// The module's own record of each event it answered: event, bytes, checksum.
std::vector<std::vector<std::string>> events_of(const std::string &dir, pid_t pid)
{
    std::vector<std::vector<std::string>> events;
    std::istringstream in(
        ts::test::read_file(dir + "/" + std::to_string(pid) + ".events").value_or(""));
    for (std::string event, bytes, sum; in >> event >> bytes >> sum;)
        events.push_back({event, bytes, sum});
    return events;
}

TEST(FillUp, ADetailEventOnAFullFileSystemEndsInNoSpaceAndTheNextOneIsWhole)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &box) {
        ts::test::TempDir tmp;
        const std::string out = "/srv/ts-fill/out", results = tmp / "results";
        ASSERT_TRUE(box.tmpfs("/srv/ts-fill", 2u << 20));
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ::mkdir((tmp / "proc").c_str(), 0755);
        ::mkdir(results.c_str(), 0755);
        ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(tmp.path());
        Process service({"serve"}, tmp.path(), tmp / "proc");
        for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
            pause_ms(10);
        Process module(Process::Program{},
                       {RELIABILITY_MODULE_BIN, "fill#detail", "answer", "--bytes", "800000",
                        "--results", results},
                       tmp.path(), tmp / "proc");
        for (int i = 0; i < 500 && ts::svc::fetch_modules(paths).empty(); ++i)
            pause_ms(10);
        // 400 KB left for an event of 800 KB: its writes fail half way.
        fill("/srv/ts-fill/filler", (2u << 20) - (400u << 10));
        Process full({"collect", "--detail", "--timeout", "30", "--out", out}, tmp.path(),
                     tmp / "proc");
        full.wait(60);
        EXPECT_TRUE(std::regex_search(full.out(), std::regex("fill/detail +detail +no_space")))
            << full.out() << full.err();
        EXPECT_EQ(::kill(module.pid(), 0), 0) << "the module is gone";

        ASSERT_EQ(::unlink("/srv/ts-fill/filler"), 0);
        Process next({"collect", "--detail", "--timeout", "30", "--out", out}, tmp.path(),
                     tmp / "proc");
        ASSERT_EQ(next.wait(60), 0) << next.out() << next.err();
        const std::string bundle = ts::test::service::bundle_paths(next.out()).bundle;
        nlohmann::json manifest = ts::test::service::read_json(bundle + "/manifest.json");
        ASSERT_TRUE(manifest.is_object());
        nlohmann::json e = manifest["modules"][0]["events"][0];
        EXPECT_EQ(e["status"], "completed") << e.dump();
        ASSERT_EQ(e["dump_files"].size(), 1u) << e.dump();
        const std::string dumped =
            ts::test::read_file(bundle + "/" + e["dump_files"][0]["path"].get<std::string>())
                .value_or("");
        const auto answered = events_of(results, module.pid());
        ASSERT_EQ(answered.size(), 2u);
        EXPECT_EQ(std::to_string(dumped.size()), answered[1][1]);
        EXPECT_EQ(std::to_string(checksum(dumped)), answered[1][2])
            << "the dump file is not what was printed";
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(10), 0);
        module.signal(SIGTERM);
        EXPECT_EQ(module.wait(10), 0);
    });
}

// Collection texts "C <pid> <thread> <n> ...": per thread, the numbers
// found, and the texts that are not whole.
struct Found {
    std::map<int, std::vector<long>> numbers;
    long torn = 0;
};

Found collected(const std::string &root)
{
    static const std::regex k_text("C [0-9]+ ([0-9]+) ([0-9]+) collected-text-padding");
    Found found;
    for (const std::string &f : collection_files(root, "/fill/collect/")) {
        std::istringstream in(ts::test::read_file(root + "/" + f).value_or(""));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, k_text))
                found.numbers[std::stoi(m[1])].push_back(std::stol(m[2]));
            else
                ++found.torn;
        }
    }
    return found;
}

TEST(FillUp, CollectionOnAFullFileSystemDropsTextsAndGoesOnWhenSpaceReturns)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &box) {
        ts::test::TempDir files;
        const std::string root = "/srv/ts-collect", results = files / "results";
        // Room for new collection files needs 5000 blocks free and at most
        // 70 per cent used: 32 MB leaves room while the filler is away.
        ASSERT_TRUE(box.tmpfs(root, 32u << 20));
        ::mkdir(results.c_str(), 0755);
        ::mkdir((files / "proc").c_str(), 0755);
        ts::svc::RuntimePaths paths = ts::svc::RuntimePaths::below(root);
        Process service({"serve"}, root, files / "proc");
        for (int i = 0; i < 500 && !ts::svc::connect_to(paths.control_socket); ++i)
            pause_ms(10);
        Process module(Process::Program{},
                       {RELIABILITY_MODULE_BIN, "fill#collect", "answer", "--collect-threads", "2",
                        "--collect-ms", "1", "--results", results},
                       root, files / "proc");
        for (int i = 0; i < 500 && ts::svc::fetch_modules(paths).empty(); ++i)
            pause_ms(10);
        pause_ms(300);
        fill(root + "/filler", 0);
        pause_ms(500);
        // Full: the module still answers.
        Process basic({"collect", "--basic", "--timeout", "10", "--out", files.path()}, root,
                      files / "proc");
        EXPECT_EQ(basic.wait(30), 0) << basic.out() << basic.err();
        ASSERT_EQ(::unlink((root + "/filler").c_str()), 0);
        pause_ms(500);
        module.signal(SIGTERM);
        ASSERT_EQ(module.wait(10), 0);

        std::map<int, long> written;
        std::istringstream counts(
            ts::test::read_file(results + "/" + std::to_string(module.pid()) + ".collect")
                .value_or(""));
        for (int thread = 0, n = 0; counts >> thread >> n;)
            written[thread] = n;
        ASSERT_EQ(written.size(), 2u);
        Found found = collected(paths.exper_collect_dir);
        long lost = 0;
        for (auto &[thread, numbers] : found.numbers) {
            // In order, and the last text before the stop is there: written
            // again once the space was back.
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "thread " << thread;
            ASSERT_FALSE(numbers.empty());
            EXPECT_EQ(numbers.back(), written[thread] - 1) << "thread " << thread;
            lost += written[thread] - static_cast<long>(numbers.size());
        }
        EXPECT_GT(lost, 0) << "nothing was lost: the file system never filled up";
        // A write that finds the file system full may keep part of its text
        // (the library does not look at a write's result): at most one per
        // text lost, and only while it was full.
        EXPECT_LE(found.torn, lost);
        figure("collection on a full file system: " + std::to_string(written[0] + written[1]) +
               " texts written, " + std::to_string(lost) + " lost while full (" +
               std::to_string(found.torn) + " of them cut short), the rest whole and in order");
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(10), 0);
    });
}

}  // namespace
}  // namespace ts::test::reliability
