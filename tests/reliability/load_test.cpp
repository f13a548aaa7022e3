// Many module processes against one service: each prints its share in a
// basic and a detail event of one collection while eight threads of it
// write experience-collection texts. Every byte printed must be in the
// bundle (the module's checksum of what it printed against the one of
// what the service kept), every completion must arrive, and every
// collection text must be in the collection files, whole and in order.
// The service's peak resident set is reported, not judged.
//
// The library's send pauses a second when a module's socket is full and
// then gives the text up, so a service that falls behind loses text by
// design. The modules are therefore paced (TS_LOAD_PACE_KBPS) so that the
// service keeps up; TS_LOAD_OVERLOAD=1 adds a run of unpaced modules
// against a service that stalls for TS_LOAD_STALL_MS, which reports what
// is lost instead of judging it.
//
// Experience collection drops texts under load by design as well: the
// space check before each new collection file shares one scratch file
// between all modules of a temporary root, and a check that finds it
// taken or empty drops its text. Each drop leaves a record in the module's
// collection log, so where that log has not wrapped (it is emptied past
// 50000 bytes) the texts missing must match the records exactly.
//
// Size: TS_LOAD_MODULES (20), TS_LOAD_BYTES per module (1 MB), and
// TS_LOAD_COLLECT_THREADS (8); make check-long runs 200 modules of 5 MB.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "reliability_harness.h"
#include "test_files.h"

namespace ts_reliability {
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
    static Printed kept(const svc_test::CollectRun &run, const std::string &name,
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
        svc_test::Process &p =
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
            ts_test::read_file(results_ + "/" + std::to_string(m.pid) + ".events").value_or(""));
        for (int event = 0; events >> event;)
            events >> m.printed[event].bytes >> m.printed[event].sum;
        std::istringstream counts(
            ts_test::read_file(results_ + "/" + std::to_string(m.pid) + ".collect").value_or(""));
        for (int thread = 0; counts >> thread;)
            counts >> m.collected[thread];
    }
}

Printed Load::kept(const svc_test::CollectRun &run, const std::string &name, const char *event)
{
    nlohmann::json e = run.event(name, event);
    std::string content;
    if (std::string(event) == "basic" && e["output"].is_string())
        content =
            ts_test::read_file(run.bundle + "/" + e["output"].get<std::string>()).value_or("");
    if (std::string(event) == "detail")
        for (const auto &d : e["dump_files"])
            content +=
                ts_test::read_file(run.bundle + "/" + d["path"].get<std::string>()).value_or("");
    return {content.size(), std::to_string(checksum(content))};
}

TEST_F(Load, EveryBytePrintedArrivesEveryCompletionComesAndEveryCollectionTextIsKept)
{
    const long count = env_long("TS_LOAD_MODULES", 20);
    const long bytes = env_long("TS_LOAD_BYTES", 1 << 20);
    const long threads = env_long("TS_LOAD_COLLECT_THREADS", 8);
    const long pace = env_long("TS_LOAD_PACE_KBPS", 1024);
    start_modules(count, bytes / 2, pace, threads);
    if (HasFatalFailure())
        return;

    const auto started = std::chrono::steady_clock::now();
    svc_test::CollectRun run = collect({"--basic", "--detail", "--timeout", "200"}, 600);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rss = peak_rss_kib(service_->pid());
    ASSERT_EQ(run.exit, 0) << run.err;
    for (const LoadModule &m : modules_of_run_)
        ::kill(m.pid, SIGTERM);
    for (auto &p : modules_)
        EXPECT_EQ(p->wait(30), 0);
    read_results();

    std::uint64_t total = 0;
    long texts = 0, lost = 0, wrapped_logs = 0;
    static const std::regex k_text("C [0-9]+ ([0-9]+) ([0-9]+) collected-text-padding");
    for (const LoadModule &m : modules_of_run_) {
        SCOPED_TRACE(m.name);
        const std::map<int, const char *> events = {{0, "basic"}, {1, "detail"}};
        for (const auto &[code, event] : events) {
            EXPECT_EQ(run.event(m.name, event)["status"], "completed") << event;
            const Printed got = kept(run, m.name, event);
            ASSERT_EQ(m.printed.count(code), 1u) << "the module did not answer " << event;
            EXPECT_EQ(got.bytes, m.printed.at(code).bytes) << event;
            EXPECT_EQ(got.sum, m.printed.at(code).sum) << event << ": not the bytes printed";
            total += got.bytes;
        }
        // Collection texts: per thread in order and whole; a text is missing
        // only where the collection log records a dropped one (the space
        // check's scratch file is shared by every module, and two that
        // check at once may find it empty).
        std::map<int, long> next;
        long found = 0;
        const std::string module_part = m.name.substr(5);
        for (const std::string &f :
             collection_files(paths_.exper_collect_dir, "/load/" + module_part + "/")) {
            std::istringstream in(
                ts_test::read_file(paths_.exper_collect_dir + "/" + f).value_or(""));
            for (std::string line; std::getline(in, line);) {
                std::smatch mt;
                ASSERT_TRUE(std::regex_match(line, mt, k_text)) << f << ": [" << line << "]";
                const long number = std::stol(mt[2]);
                long &expected = next[std::stoi(mt[1])];
                ASSERT_GE(number, expected) << f << ": out of order";
                expected = number + 1;
                ++found;
            }
        }
        ASSERT_EQ(m.collected.size(), static_cast<std::size_t>(threads));
        long written = 0;
        for (const auto &[thread, texts_written] : m.collected) {
            written += texts_written;
            EXPECT_LE(next[thread], texts_written)
                << "thread " << thread << ": texts it never wrote";
        }
        const std::string log =
            ts_test::read_file(paths_.service_dir + "/tech_collect/." + module_part + ".txt")
                .value_or("");
        // The log is emptied when it passes 50000 bytes; whole, it still
        // holds the state dump of the start-up, the only one without a date.
        const bool whole_log = log.find("collect file: .\r\n") != std::string::npos;
        const long dropped = collection_failures(log);
        if (whole_log)
            EXPECT_EQ(written - found, dropped) << "texts lost without a record";
        else
            EXPECT_GE(written - found, dropped) << "more records than texts lost";
        wrapped_logs += !whole_log;
        texts += found;
        lost += written - found;
    }
    figure(
        "load: " + std::to_string(count) + " modules x " + std::to_string(bytes) + " bytes at " +
        std::to_string(pace) + " KB/s each, " + std::to_string(threads) +
        " collection threads each: collection of " + std::to_string(total) + " bytes took " +
        std::to_string(took) + " s, every byte and completion arrived; " + std::to_string(texts) +
        " collection texts kept whole and in order, " + std::to_string(lost) + " dropped (" +
        std::to_string(wrapped_logs) +
        " modules' collection logs wrapped, the others hold a record for each); service peak RSS " +
        std::to_string(rss / 1024) + " MiB");
}

// Overload: unpaced modules, and a service that stops reading for a few
// seconds in the middle of the collection (as one that cannot keep up
// would). A module whose socket stays full gives its text up after the
// library's one-second retry; what is lost is reported, not judged.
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
    svc_test::CollectRun run = finish_collect(*collector, 600);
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
}  // namespace ts_reliability
