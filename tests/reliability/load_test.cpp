// Many module processes against one service: each prints its share in a
// basic and a detail event of one collection while eight threads of it
// write experience-collection texts. Every byte printed must be in the
// bundle (the module's checksum of what it printed against the one of
// what the service kept), every completion must arrive, and every
// collection text must be in the collection files, whole and in order.
// The service's peak resident set is reported, not judged.
//
// A module whose socket is full waits up to a second for the service to
// read it and then gives its text up, so the service must come back to
// every busy module within that second while hundreds print as fast as
// they can (TS_LOAD_PACE_KBPS paces them; 0, the default, does not).
// TS_LOAD_OVERLOAD=1 adds a run against a service that stalls for
// TS_LOAD_STALL_MS, which reports what is lost instead of judging it.
//
// While space is plentiful experience collection drops no text: every text
// a thread wrote is in the files, and the module's collection log holds no
// record of a dropped one.
//
// Size: TS_LOAD_MODULES (20), TS_LOAD_BYTES per module (1 MB), and
// TS_LOAD_COLLECT_THREADS (8); make long-runs runs 200 modules of 5 MB.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "reliability_harness.h"
#include "test_files.h"

namespace ts::test::reliability {
namespace {

struct Printed {
    std::uint64_t bytes = 0;
    std::string sum;
};

struct LoadModule {
    std::string name;  // as the service lists it
    pid_t pid = -1;
    std::map<int, Printed> printed;  // by event
    std::map<int, long> collected;   // by thread: texts written
};

class Load : public ServiceRun {
protected:
    void start_modules(long count, long bytes_per_event, long pace_kbps, long threads);
    void read_results();
    // The bytes of an event's output in the bundle, and their checksum.
    static Printed kept(const ts::test::service::CollectRun &run, const std::string &name,
                        const char *event);

    std::string results_;
    std::vector<LoadModule> modules_of_run_;
};

void Load::start_modules(long count, long bytes_per_event, long pace_kbps, long threads)
{
    results_ = tmp_ / "results";
    ::mkdir(results_.c_str(), 0755);
    std::vector<std::string> names;
    for (long i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "load/m%03ld", i);
        std::string registered = name;
        registered[4] = '#';
        ts::test::service::Process &p =
            start_module(registered, "answer",
                         {"--bytes", std::to_string(bytes_per_event), "--pace-kbps",
                          std::to_string(pace_kbps), "--collect-threads", std::to_string(threads),
                          "--collect-ms", "20", "--results", results_});
        modules_of_run_.push_back({name, p.pid(), {}, {}});
        names.push_back(name);
    }
    const double waited = wait_all_connected(names, 60);
    ASSERT_GE(waited, 0) << "the modules did not all register";
    figure("load: " + std::to_string(count) + " modules registered in " + std::to_string(waited) +
           " s");
}

void Load::read_results()
{
    for (LoadModule &m : modules_of_run_) {
        std::istringstream events(
            ts::test::read_file(results_ + "/" + std::to_string(m.pid) + ".events").value_or(""));
        for (int event = 0; events >> event;)
            events >> m.printed[event].bytes >> m.printed[event].sum;
        std::istringstream counts(
            ts::test::read_file(results_ + "/" + std::to_string(m.pid) + ".collect").value_or(""));
        for (int thread = 0; counts >> thread;)
            counts >> m.collected[thread];
    }
}

Printed Load::kept(const ts::test::service::CollectRun &run, const std::string &name,
                   const char *event)
{
    nlohmann::json e = run.event(name, event);
    std::string content;
    if (std::string(event) == "basic" && e["output"].is_string())
        content =
            ts::test::read_file(run.bundle + "/" + e["output"].get<std::string>()).value_or("");
    if (std::string(event) == "detail")
        for (const auto &d : e["dump_files"])
            content +=
                ts::test::read_file(run.bundle + "/" + d["path"].get<std::string>()).value_or("");
    return {content.size(), std::to_string(checksum(content))};
}

TEST_F(Load, EveryBytePrintedArrivesEveryCompletionComesAndEveryCollectionTextIsKept)
{
    const long count = env_long("TS_LOAD_MODULES", 20);
    const long bytes = env_long("TS_LOAD_BYTES", 1 << 20);
    const long threads = env_long("TS_LOAD_COLLECT_THREADS", 8);
    const long pace = env_long("TS_LOAD_PACE_KBPS", 0);
    start_modules(count, bytes / 2, pace, threads);
    if (HasFatalFailure())
        return;

    const auto started = std::chrono::steady_clock::now();
    ts::test::service::CollectRun run = collect({"--basic", "--detail", "--timeout", "200"}, 600);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rss = peak_rss_kib(service_->pid());
    // Each module's result below says what it lacks.
    EXPECT_EQ(run.exit, 0) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out << run.err;
    for (const LoadModule &m : modules_of_run_)
        ::kill(m.pid, SIGTERM);
    for (auto &p : modules_)
        EXPECT_EQ(p->wait(30), 0);
    read_results();

    std::uint64_t printed = 0, lost = 0;
    long texts = 0, dropped = 0, completed = 0;
    static const std::regex k_text("C [0-9]+ ([0-9]+) ([0-9]+) collected-text-padding");
    for (const LoadModule &m : modules_of_run_) {
        SCOPED_TRACE(m.name);
        const std::map<int, const char *> events = {{0, "basic"}, {1, "detail"}};
        for (const auto &[code, event] : events) {
            const bool done = run.event(m.name, event)["status"] == "completed";
            EXPECT_TRUE(done) << event << ": " << run.event(m.name, event)["status"];
            completed += done;
            const Printed got = kept(run, m.name, event);
            ASSERT_EQ(m.printed.count(code), 1u) << "the module did not answer " << event;
            EXPECT_EQ(got.bytes, m.printed.at(code).bytes) << event;
            EXPECT_EQ(got.sum, m.printed.at(code).sum) << event << ": not the bytes printed";
            printed += m.printed.at(code).bytes;
            lost += m.printed.at(code).bytes - std::min(m.printed.at(code).bytes, got.bytes);
        }
        // Collection texts: each thread's, numbered from 0, every one of
        // them whole and in order.
        std::map<int, long> next;
        const std::string module_part = m.name.substr(5);
        for (const std::string &f :
             collection_files(paths_.exper_collect_dir, "/load/" + module_part + "/")) {
            std::istringstream in(
                ts::test::read_file(paths_.exper_collect_dir + "/" + f).value_or(""));
            for (std::string line; std::getline(in, line);) {
                std::smatch mt;
                ASSERT_TRUE(std::regex_match(line, mt, k_text)) << f << ": [" << line << "]";
                long &expected = next[std::stoi(mt[1])];
                ASSERT_EQ(std::stol(mt[2]), expected) << f << ": a text missing or out of order";
                ++expected;
                ++texts;
            }
        }
        ASSERT_EQ(m.collected.size(), static_cast<std::size_t>(threads));
        for (const auto &[thread, texts_written] : m.collected) {
            EXPECT_EQ(next[thread], texts_written) << "thread " << thread << ": texts dropped";
            dropped += texts_written - next[thread];
        }
        const std::string log =
            ts::test::read_file(paths_.service_dir + "/tech_collect/." + module_part + ".txt")
                .value_or("");
        EXPECT_EQ(collection_failures(log), 0) << "records of dropped texts in its log";
    }
    figure("load: " + std::to_string(count) + " modules x " + std::to_string(bytes) + " bytes at " +
           (pace == 0 ? "full speed" : std::to_string(pace) + " KB/s") + ", " +
           std::to_string(threads) + " collection threads each: collection of " +
           std::to_string(printed) + " bytes took " + std::to_string(took) + " s, " +
           std::to_string(lost) + " bytes lost, " + std::to_string(completed) + " of " +
           std::to_string(2 * count) + " completions arrived; " + std::to_string(texts) +
           " collection texts kept whole and in order, " + std::to_string(dropped) +
           " dropped; service peak RSS " + std::to_string(rss / 1024) + " MiB");
}

// Overload: unpaced modules, and a service that stops reading for a few
// seconds in the middle of the collection (as one that cannot keep up
// would). A module whose socket stays full gives its text up after
// waiting a second for room; what is lost is reported, not judged.
TEST_F(Load, ModulesLoseTheTextAStalledServiceCannotTake)
{
    if (env_long("TS_LOAD_OVERLOAD", 0) == 0)
        GTEST_SKIP() << "set TS_LOAD_OVERLOAD=1 to measure the loss under overload";
    const long count = env_long("TS_LOAD_MODULES", 20);
    const long bytes = env_long("TS_LOAD_BYTES", 1 << 20);
    const long stall_ms = env_long("TS_LOAD_STALL_MS", 3000);
    start_modules(count, bytes / 2, 0, env_long("TS_LOAD_COLLECT_THREADS", 8));
    if (HasFatalFailure())
        return;
    auto collector = start_collect({"--basic", "--timeout", "200"});
    pause_ms(200);
    service_->signal(SIGSTOP);
    pause_ms(stall_ms);
    service_->signal(SIGCONT);
    ts::test::service::CollectRun run = finish_collect(*collector, 600);
    const long rss = peak_rss_kib(service_->pid());
    for (const LoadModule &m : modules_of_run_)
        ::kill(m.pid, SIGTERM);
    for (auto &p : modules_)
        p->wait(30);
    read_results();
    std::uint64_t printed = 0, kept_bytes = 0;
    long completed = 0, short_modules = 0;
    for (const LoadModule &m : modules_of_run_) {
        const Printed got = kept(run, m.name, "basic");
        const std::uint64_t sent = m.printed.count(0) != 0 ? m.printed.at(0).bytes : 0;
        printed += sent;
        kept_bytes += got.bytes;
        short_modules += got.bytes < sent;
        completed += run.event(m.name, "basic")["status"] == "completed";
    }
    EXPECT_LE(kept_bytes, printed);
    figure("overload: " + std::to_string(count) + " unpaced modules, the service stopped for " +
           std::to_string(stall_ms) + " ms: printed " + std::to_string(printed) +
           " bytes, the service kept " + std::to_string(kept_bytes) + " (" +
           std::to_string(printed - kept_bytes) + " lost by " + std::to_string(short_modules) +
           " modules), " + std::to_string(completed) + " of " + std::to_string(count) +
           " completions arrived; service peak RSS " + std::to_string(rss / 1024) + " MiB");
}

}  // namespace
}  // namespace ts::test::reliability
