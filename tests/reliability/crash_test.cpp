// Crashes with real processes: the service killed at random points of
// collections while modules run, modules killed while they write their
// device-intelligence ring file or their collection files, and control
// clients that send lines of every shape. The program runs in a private
// root (modules registered as root lay out the device's directories).
//
// TS_CRASH_ROUNDS sets the number of kills of each test (10 by default;
// make check-long runs 100), TS_CRASH_SEED the random points (the run
// prints the seed it used).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "client/control_client.h"
#include "kit/unix_socket.h"
#include "reliability_harness.h"
#include "test_files.h"

namespace ts::test::reliability {
namespace {

using ts::test::service::CollectRun;

// The module's reconnection cycle, and the pause of a module that was in
// the middle of an event when its service went.
constexpr double k_reconnect_s = 5.0;
constexpr double k_reconnect_slack_s = 2.0;

long rounds()
{
    return env_long("TS_CRASH_ROUNDS", 10);
}

std::mt19937 seeded_rng(const char *test)
{
    const auto seed = static_cast<unsigned>(env_long(
        "TS_CRASH_SEED", std::chrono::steady_clock::now().time_since_epoch().count() % 100000));
    figure(std::string(test) + ": seed " + std::to_string(seed));
    return std::mt19937(seed);
}

class Crash : public ServiceRun {};

TEST_F(Crash, ModulesReconnectAfterTheServiceIsKilledAndTheNextCollectionCompletes)
{
    const std::vector<std::string> names = {"crash/m0", "crash/m1", "crash/m2", "crash/m3"};
    std::vector<pid_t> pids;
    for (const std::string &name : names) {
        std::string registered = name;
        registered[registered.find('/')] = '#';
        // Paced, so that each event takes about half a second and a kill
        // in the first 700 ms lands inside the collection.
        pids.push_back(
            start_module(registered, "answer", {"--bytes", "20000", "--pace-kbps", "40"}).pid());
    }
    ASSERT_GE(wait_all_connected(names, 10), 0) << "the modules did not register";
    std::vector<long> baseline;
    baseline.reserve(pids.size());
    for (pid_t pid : pids)
        baseline.push_back(descriptor_count(pid));

    std::mt19937 rng = seeded_rng("service killed during collections");
    std::uniform_int_distribution<int> delay_ms(0, 700);
    int cut_short = 0;
    double slowest = 0;
    for (long round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto collector = start_collect({"--basic", "--detail", "--timeout", "10"});
        pause_ms(delay_ms(rng));
        kill_service();
        const auto killed = std::chrono::steady_clock::now();
        // The collector does not hang on a service that is gone.
        const int collector_exit = collector->wait(10);
        cut_short += collector_exit != 0;
        start_service();
        const double waited = wait_all_connected(names, k_reconnect_s + k_reconnect_slack_s + 1);
        const double since_kill =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        ASSERT_GE(waited, 0) << "the modules did not come back";
        EXPECT_LE(since_kill, k_reconnect_s + k_reconnect_slack_s) << "reconnection took too long";
        slowest = std::max(slowest, since_kill);

        CollectRun run = collect({"--basic", "--detail", "--timeout", "10"});
        ASSERT_EQ(run.exit, 0) << run.out << run.err;
        for (const std::string &name : names)
            for (const char *event : {"basic", "detail"})
                EXPECT_EQ(run.event(name, event)["status"], "completed") << name << " " << event;
        for (std::size_t i = 0; i < pids.size(); ++i)
            EXPECT_EQ(descriptor_count(pids[i]), baseline[i])
                << names[i] << " holds more descriptors";
    }
    // The kills must be what the test is about: most of them cut a
    // collection short.
    EXPECT_GE(cut_short, (rounds() + 1) / 2) << "the kills came after the collections";
    figure("service killed " + std::to_string(rounds()) + " times, " + std::to_string(cut_short) +
           " during a collection; slowest return of all " + std::to_string(names.size()) +
           " modules " + std::to_string(slowest) +
           " s after the kill; every next collection completed");
}

// A record of the ring file: the date as ctime gives it, the text, the line
// end, zeros to 150 bytes.
bool whole_record(const std::string &record, std::string &pid)
{
    static const std::regex k_record(
        "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ring ([0-9]+) [0-9]+\r\n");
    std::smatch m;
    const std::size_t end = record.find('\n');
    if (end == std::string::npos || record.find_first_not_of('\0', end + 1) != std::string::npos)
        return false;
    const std::string text = record.substr(0, end + 1);
    if (!std::regex_match(text, m, k_record))
        return false;
    pid = m[1];
    return true;
}

TEST_F(Crash, AModuleKilledWhileWritingItsRingFileLeavesItReadable)
{
    const std::string file = paths_.dev_intell_dir + "sys/ring";
    std::mt19937 rng = seeded_rng("ring file");
    std::uniform_int_distribution<int> delay_ms(20, 200);
    std::vector<std::string> writers;
    for (long round = 0; round < rounds(); ++round) {
        ts::test::service::Process &module = start_module("kill#ring", "ring");
        writers.push_back(std::to_string(module.pid()));
        const long size_before = ts::test::file_size(file);
        // Written to since it started: its records are in the file.
        for (int i = 0; i < 500 && ts::test::read_file(file).value_or("").find(
                                       " " + writers.back() + " ") == std::string::npos;
             ++i)
            pause_ms(2);
        pause_ms(delay_ms(rng));
        module.signal(SIGKILL);
        module.wait(10);
        const std::string content = ts::test::read_file(file).value_or("");
        ASSERT_EQ(content.size() % 150, 0u) << "a torn record";
        ASSERT_LE(content.size(), 15150u);
        ASSERT_GE(static_cast<long>(content.size()), size_before) << "the ring file shrank";
        bool own = false;
        for (std::size_t at = 0; at < content.size(); at += 150) {
            std::string pid;
            ASSERT_TRUE(whole_record(content.substr(at, 150), pid)) << "record " << at / 150;
            ASSERT_NE(std::find(writers.begin(), writers.end(), pid), writers.end());
            own = own || pid == writers.back();
        }
        EXPECT_TRUE(own) << "the process that followed wrote nothing";
    }
}

// Whether a collection file of the kill#collect module holds text.
bool wrote(const std::string &dir, const std::string &text)
{
    for (const std::string &f : collection_files(dir, "/kill/collect/"))
        if (ts::test::read_file(dir + "/" + f).value_or("").find(text) != std::string::npos)
            return true;
    return false;
}

// The collection texts of one process in the order they landed: its
// thread's numbers must run 0, 1, 2, ... without a gap or a torn text.
TEST_F(Crash, AModuleKilledWhileWritingCollectionFilesLeavesThemWhole)
{
    std::mt19937 rng = seeded_rng("collection files");
    std::uniform_int_distribution<int> delay_ms(20, 300);
    std::vector<std::string> writers;
    for (long round = 0; round < std::min(rounds(), 20L); ++round) {
        ts::test::service::Process &module = start_module("kill#collect", "collect");
        // Killed once it writes (a slow start, as under a sanitizer, must
        // not make a writer of a process that never wrote).
        const std::string first = "C " + std::to_string(module.pid()) + " 0 0 ";
        for (int i = 0; i < 2500 && !wrote(paths_.exper_collect_dir, first); ++i)
            pause_ms(2);
        pause_ms(delay_ms(rng));
        module.signal(SIGKILL);
        module.wait(10);
        writers.push_back(std::to_string(module.pid()));
    }
    const std::vector<std::string> files =
        collection_files(paths_.exper_collect_dir, "/kill/collect/");
    ASSERT_FALSE(files.empty());
    static const std::regex k_text("C ([0-9]+) 0 ([0-9]+) collected-text-padding");
    std::map<std::string, long> next;  // per writer, the number its next text must carry
    long texts = 0;
    for (const std::string &f : files) {
        const std::string content =
            ts::test::read_file(paths_.exper_collect_dir + "/" + f).value_or("");
        ASSERT_TRUE(content.empty() || content.back() == '\n') << f << " ends in a torn text";
        std::size_t at = 0;
        for (std::size_t nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::smatch m;
            const std::string line = content.substr(at, nl - at);
            ASSERT_TRUE(std::regex_match(line, m, k_text)) << f << ": [" << line << "]";
            ASSERT_EQ(std::stol(m[2]), next[m[1]]) << f << ": a text of " << m[1] << " is missing";
            ++next[m[1]];
            ++texts;
        }
    }
    // Every process wrote, and the one after each kill went on in the files.
    for (const std::string &pid : writers)
        EXPECT_GT(next[pid], 0) << "process " << pid << " wrote nothing";
    figure("collection: " + std::to_string(writers.size()) + " writers killed, " +
           std::to_string(texts) + " texts in " + std::to_string(files.size()) +
           " files, none torn or missing");
}

// Whether pid runs (a process that has ended but is not yet waited for
// still answers kill 0).
bool running(pid_t pid)
{
    const std::string stat =
        ts::test::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Lines a control client may send; after each one the service still
// serves.
TEST_F(Crash, TheServiceOutlivesControlLinesOfEveryShape)
{
    const std::vector<std::string> lines = {
        R"({"op":1})",
        R"({"op":null})",
        R"({"op":["modules"]})",
        R"({"op":{"op":"modules"}})",
        R"({"op":"collect"})",
        R"({"op":"collect","request":5})",
        R"({"op":"collect","request":{"events":"x"}})",
        R"({"op":"cancel"})",
        R"({})",
        R"([1,2,3])",
        "not json",
        "{\"op\":\"\xff\xfe\"}",
        std::string("{\"op\":\"modules\0\"}", 17),
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        ts::unique_fd fd = ts::svc::connect_to(paths_.control_socket);
        ASSERT_TRUE(fd);
        const std::string sent = line + "\n";
        ASSERT_EQ(::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        // The answer, up to the service's close; a cancel without a
        // collection is not answered at all.
        pollfd ready{fd.get(), POLLIN, 0};
        char buf[4096];
        while (::poll(&ready, 1, 1000) > 0 && ::recv(fd.get(), buf, sizeof buf, 0) > 0) {
        }
        EXPECT_NO_THROW(modules()) << "the service stopped answering";
        EXPECT_TRUE(running(service_->pid())) << "the service is gone";
    }
}

// A client that sends its request and at once closes its side (as a shell
// pipe into a socket does) is still owed the answer.
TEST_F(Crash, ARequestFollowedByTheEndOfItsStreamIsAnswered)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        ts::unique_fd fd = ts::svc::connect_to(paths_.control_socket);
        ASSERT_TRUE(fd);
        const std::string sent = "{\"op\":\"modules\"}\n";
        ASSERT_EQ(::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sent.size()));
        ::shutdown(fd.get(), SHUT_WR);
        std::string answer;
        pollfd ready{fd.get(), POLLIN, 0};
        char buf[4096];
        for (ssize_t n;
             ::poll(&ready, 1, 2000) > 0 && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
        ASSERT_NE(answer.find("\"type\":\"modules\""), std::string::npos) << "attempt " << attempt;
    }
}

}  // namespace
}  // namespace ts::test::reliability
