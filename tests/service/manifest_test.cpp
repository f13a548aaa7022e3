// The manifest of real collections against its JSON Schema
// (docs/manifest.schema.json, checked by Debian's python3-jsonschema), what
// it says of the host, the times and every file of the bundle, and null as
// the one form of an absent value there and in the modules' listing.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "fake_module.h"
#include "schema_check.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

// Runs real collections and holds their manifests against outside evidence: the JSON Schema,
// uname, stat, sha256sum, the clock and the replies the fake modules were told to give. The
// fixture's check() sends documents to the schema checker in one batch, and sha256sum() gives an
// independent digest. Each test connects its modules, registers files where it needs them and
// waits until the service has logged them, then collects and compares. One test also edits copies
// of a valid manifest to show that the schema can refuse. The mask here has one bit for each event
// type a module signs up for.
constexpr std::uint32_t kBasicDetail = (1u << ts::svc::kBasic) | (1u << ts::svc::kDetail);

class Manifest : public ServiceTest {
protected:
    // One verdict comes back for each document, in the same order: "valid", or a text that begins
    // with "invalid: ".
    std::vector<std::string> check(const std::vector<nlohmann::json> &documents)
    {
        return schema_verdicts(tmp_, MANIFEST_SCHEMA, documents);
    }

    // sha256sum's sum of a file: a second opinion beside the service's.
    std::string sha256sum(const std::string &path)
    {
        // The Program tag has the first argument run as the program itself; the other Process
        // calls here pass only arguments for the techsupport binary.
        Process p(Process::Program{}, {"/usr/bin/sha256sum", path}, tmp_.path(), tmp_ / "proc");
        EXPECT_EQ(p.wait(), 0) << p.err();
        // The tool prints the digest before the file name, and 256 bits are 64 hexadecimal digits.
        return p.out().substr(0, 64);
    }
};

// The service makes its bundle names in a zone five hours from UTC, so
// that a name in local time would not match the manifest's UTC times.
class ManifestOffUtc : public Manifest {
protected:
    // TZ has to be set before the base SetUp starts the service, which inherits the environment.
    // In this POSIX form the sign is reversed, so XYZ-5 lies five hours ahead of UTC.
    void SetUp() override
    {
        ::setenv("TZ", "XYZ-5", 1);
        ::tzset();
        Manifest::SetUp();
    }
};

// timegm takes the fields as UTC whatever TZ says, where mktime would apply the shifted zone.
// strptime stops where the format ends, so text after the seconds is left unread.
std::time_t utc_seconds(const std::string &text, const char *format)
{
    std::tm tm{};
    const char *end = ::strptime(text.c_str(), format, &tm);
    EXPECT_NE(end, nullptr) << text;
    return ::timegm(&tm);
}

TEST_F(ManifestOffUtc, ARealCollectionValidatesAndAccountsForTheHostTheTimesAndEveryFile)
{
    const std::string data = tmp_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    // Larger than one read of the service's sum, with bytes of every value.
    std::string big;
    // The i / 251 term breaks the pattern's 256-byte period: 250 gives 214 and 251 gives 222, a
    // step of 8 where the others nearby are 7. A block that was dropped or read twice is therefore
    // likely to change the content and not just its length.
    for (int i = 0; i < 600 * 1024; ++i)
        big += static_cast<char>((i * 7 + i / 251) & 0xff);
    ASSERT_TRUE(ts::test::write_file(data + "/big.log", big));
    FakeModule mod(paths_, "pkg/mod", kBasicDetail, answer("hello\n"));
    // Signs up for the basic event only, so the two modules make three events and not four.
    FakeModule slow(paths_, "slow/mod", 1u << ts::svc::kBasic,
                    [](FakeModule &m, const FakeModule::Event &) {
                        ::usleep(300 * 1000);
                        m.output("late\n");
                        m.complete(ts::svc::kBasicCompletion);
                    });
    wait_connected("pkg/mod");
    wait_connected("slow/mod");
    // gone.log is never created, so its registration has to come out as missing.
    register_on_socket({data + "/big.log,pkg/mod", data + "/gone.log,pkg/mod"});
    // The last of the registered lines is the one to wait for. The macro is needed because a fatal
    // failure inside a helper would not stop this test.
    ASSERT_NO_FATAL_FAILURE(wait_logged(data + "/gone.log,pkg/mod"));

    CollectRun run = collect({"--basic", "--detail", "--timeout", "10"});
    ASSERT_EQ(run.exit, 0) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;
    EXPECT_EQ(check({run.manifest}), std::vector<std::string>{"valid"});
    const nlohmann::json &m = run.manifest;

    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(m["host"]["name"], u.nodename);
    EXPECT_EQ(m["host"]["kernel"], u.release);
    EXPECT_EQ(m["tool"]["techsupport"], TECHSUPPORT_VERSION);
    EXPECT_EQ(m["libraries"]["libtechsupport"], TECHSUPPORT_VERSION);
    // The --out pair comes from collect(), which adds it to the arguments given above.
    const std::vector<std::string> command = {TECHSUPPORT_BIN, "collect", "--basic", "--detail",
                                              "--timeout",     "10",      "--out",   out_dir_};
    EXPECT_EQ(m["command_line"], nlohmann::json(command));

    // The bundle's name and the manifest's times are all UTC.
    std::time_t started = utc_seconds(m["started"].get<std::string>(), "%Y-%m-%dT%H:%M:%S");
    std::time_t finished = utc_seconds(m["finished"].get<std::string>(), "%Y-%m-%dT%H:%M:%S");
    std::time_t named = utc_seconds(m["bundle"].get<std::string>(), "techsupport-%Y%m%d-%H%M%S");
    // The name and the start may fall on two sides of a second, hence the 1. A name in local time
    // would be 18000 seconds off.
    EXPECT_LE(std::abs(named - started), 1) << m["bundle"] << " " << m["started"];
    EXPECT_LE(started, finished);
    EXPECT_LE(std::abs(started - std::time(nullptr)), 60) << m["started"];

    // Each event's times are from the collection's start.
    nlohmann::json late = run.event("slow/mod", "basic");
    EXPECT_GE(late["duration_ms"], 300) << late.dump();
    // The duration counts from the event's dispatch, not from the start of the collection.
    EXPECT_EQ(late["ended_ms"].get<std::int64_t>() - late["dispatched_ms"].get<std::int64_t>(),
              late["duration_ms"].get<std::int64_t>());
    EXPECT_LE(late["ended_ms"], m["totals"]["duration_ms"]);

    // Every file of the bundle but the manifest and the page made from it,
    // with its size and sum.
    std::map<std::string, nlohmann::json> listed;
    for (const auto &f : m["files"])
        listed[f["path"].get<std::string>()] = f;
    std::uint64_t bytes = 0;
    std::size_t count = 0;
    for (const std::string &file : files_below(run.bundle)) {
        // The manifest cannot hold its own sum, and the page is made from the finished manifest.
        if (file == "manifest.json" || file == "index.html")
            continue;
        SCOPED_TRACE(file);
        ++count;
        // This finds files on disk that the manifest leaves out; the comparison of counts after
        // the loop finds entries with no file behind them.
        ASSERT_EQ(listed.count(file), 1u) << m["files"].dump(2);
        struct stat st {};
        ASSERT_EQ(::stat((run.bundle + "/" + file).c_str(), &st), 0);
        EXPECT_EQ(listed[file]["size"], static_cast<std::uint64_t>(st.st_size));
        EXPECT_EQ(listed[file]["sha256"], sha256sum(run.bundle + "/" + file));
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    EXPECT_EQ(listed.size(), count);
    EXPECT_EQ(m["totals"]["bundle_files"], count);
    EXPECT_EQ(m["totals"]["bundle_bytes"], bytes);

    // Registered files and dump files carry the same figures where they
    // are described.
    std::map<std::string, nlohmann::json> files;
    // Held by name so that the array outlives the loop that walks it.
    const nlohmann::json mod_entry = run.module("pkg/mod");
    for (const auto &f : mod_entry["files"])
        files[f["source"].get<std::string>()] = f;
    const nlohmann::json &copied = files[data + "/big.log"];
    EXPECT_EQ(copied["status"], "copied");
    EXPECT_EQ(copied["size"], big.size());
    // The sum is taken from the source and not from the copy, so it shows that the content arrived
    // unchanged.
    EXPECT_EQ(copied["sha256"], sha256sum(data + "/big.log"));
    const nlohmann::json &gone = files[data + "/gone.log"];
    EXPECT_EQ(gone["status"], "missing");
    // at() throws when a key is absent, so this asks for keys that are there and null.
    EXPECT_TRUE(gone.at("path").is_null() && gone.at("sha256").is_null()) << gone.dump();
    nlohmann::json dump = run.event("pkg/mod", "detail")["dump_files"].at(0);
    EXPECT_EQ(dump["sha256"], listed[dump["path"].get<std::string>()]["sha256"]);
    // The detail reply "hello" and its newline, 6 bytes.
    EXPECT_EQ(dump["size"], 6);

    const nlohmann::json &totals = m["totals"];
    EXPECT_EQ(totals["modules"], 2);
    EXPECT_EQ(totals["events"], 3);
    EXPECT_EQ(totals["statuses"]["completed"], 3);
    // "hello" and "late" with their newlines, from the two basic events. The 6 bytes of the detail
    // event are counted under dump_bytes instead.
    EXPECT_EQ(totals["bytes"], 6 + 5);
    EXPECT_EQ(totals["dump_files"], 1);
    EXPECT_EQ(totals["dump_bytes"], 6);
}

TEST_F(Manifest, EveryStatusValidatesAndTheSchemaRefusesWhatDrifts)
{
    const std::string data = tmp_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(data + "/kept.log", "kept\n"));
    ASSERT_EQ(::symlink((data + "/kept.log").c_str(), (data + "/link.log").c_str()), 0);
    FakeModule done(paths_, "m/done", kBasicDetail, answer("fine\n"));
    FakeModule silent(paths_, "m/silent", kBasicDetail, never_complete("started\n"));
    // The connection goes during the basic event, so the detail event is never sent and still has
    // to be reported as disconnected.
    FakeModule dies(paths_, "m/dies", kBasicDetail, [](FakeModule &m, const FakeModule::Event &) {
        m.output("half");
        m.disconnect();
    });
    // Answers the basic event normally and the detail event with the no-space completion, handing
    // the event's own body back with it.
    FakeModule full(paths_, "m/full", kBasicDetail, [](FakeModule &m, const FakeModule::Event &e) {
        m.complete(e.type == ts::svc::kDetail ? ts::svc::kDetailNoSpace : ts::svc::kBasicCompletion,
                   e.type == ts::svc::kDetail ? e.body : "");
    });
    // Its detail event starts a second after the others', so that it is
    // still running when m/silent's basic event times out.
    FakeModule late(paths_, "m/late", kBasicDetail, [](FakeModule &m, const FakeModule::Event &e) {
        // There is no branch for the detail event, so it stays open until something else ends it.
        if (e.type == ts::svc::kBasic) {
            ::usleep(1000 * 1000);
            m.complete(ts::svc::kBasicCompletion);
        }
    });
    for (const char *name : {"m/done", "m/silent", "m/dies", "m/full", "m/late"})
        wait_connected(name);
    // An ordinary file, an absent one, a symbolic link, a relative path and a directory: five
    // registrations for the five file statuses expected below.
    register_on_socket({data + "/kept.log,m/done", data + "/absent.log,m/done",
                        data + "/link.log,m/done", "relative.log,m/done", data + ",m/done"});
    ASSERT_NO_FATAL_FAILURE(wait_logged(data + ",m/done"));

    // m/silent's basic event times out, so its detail event is skipped; the
    // collection is interrupted while m/late's detail event is running.
    auto p = start_collect({"--basic", "--detail", "--timeout", "2"});
    // The basic event of m/silent runs out at about 2 seconds. The detail event of m/late began at
    // about 1 second and has until about 3, which leaves roughly a second in which to interrupt
    // it.
    for (int i = 0; i < 1000 && p->err().find("m/silent basic timed_out") == std::string::npos; ++i)
        ::usleep(10000);
    ASSERT_NE(p->err().find("m/silent basic timed_out"), std::string::npos) << p->err();
    p->signal(SIGINT);
    CollectRun run = finish_collect(*p);
    ASSERT_EQ(run.exit, 2) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;

    const std::map<std::pair<std::string, std::string>, std::string> statuses = {
        {{"m/done", "basic"}, "completed"},    {{"m/done", "detail"}, "completed"},
        {{"m/silent", "basic"}, "timed_out"},  {{"m/silent", "detail"}, "skipped"},
        {{"m/dies", "basic"}, "disconnected"}, {{"m/dies", "detail"}, "disconnected"},
        {{"m/full", "basic"}, "completed"},    {{"m/full", "detail"}, "no_space"},
        {{"m/late", "basic"}, "completed"},    {{"m/late", "detail"}, "interrupted"},
    };
    // Tallies the table so that the totals are checked against the same expectations: 4 completed,
    // 2 disconnected and one each of the other four, 10 events in all.
    std::map<std::string, int> counted;
    for (const auto &[job, status] : statuses) {
        EXPECT_EQ(run.event(job.first, job.second)["status"], status)
            << job.first << " " << job.second;
        ++counted[status];
    }
    for (const auto &[status, n] : counted)
        EXPECT_EQ(run.manifest["totals"]["statuses"][status], n) << status;
    std::set<std::string> file_statuses;
    const nlohmann::json done_entry = run.module("m/done");
    // Only registered files count here, so an entry of another kind cannot add a status to the
    // set.
    for (const auto &f : done_entry["files"])
        if (f["kind"] == "registered")
            file_statuses.insert(f["status"].get<std::string>());
    EXPECT_EQ(file_statuses, (std::set<std::string>{"copied", "missing", "refused", "not_absolute",
                                                    "not_regular"}));

    // Each change below is one that a reader of manifest 2 must never meet;
    // the schema refuses every one, so the real manifest's "valid" means
    // something.
    using Change = std::function<void(nlohmann::json &)>;
    // The return type is spelled out because a lambda would otherwise return a copy, and the
    // change would miss the document. Throwing when nothing matches keeps a change from passing
    // unnoticed as no change at all.
    auto job = [](nlohmann::json &m, const std::string &name,
                  const std::string &event) -> nlohmann::json & {
        for (auto &mod : m["modules"])
            if (mod["name"] == name)
                for (auto &e : mod["events"])
                    if (e["event"] == event)
                        return e;
        throw std::runtime_error("no event " + name + " " + event);
    };
    auto registered = [](nlohmann::json &m, const std::string &status) -> nlohmann::json & {
        for (auto &mod : m["modules"])
            for (auto &f : mod["files"])
                if (f["status"] == status)
                    return f;
        throw std::runtime_error("no file " + status);
    };
    // Each entry makes a single edit, so a refusal can be put down to it. The deadline, for one,
    // is a week of 604800 seconds plus one.
    const std::vector<std::pair<const char *, Change>> drifts = {
        {"a status in words",
         [&](nlohmann::json &m) { job(m, "m/silent", "basic")["status"] = "timed out"; }},
        {"a reason that is empty",
         [&](nlohmann::json &m) { job(m, "m/silent", "detail")["reason"] = ""; }},
        {"a deadline beyond a week", [](nlohmann::json &m) { m["global_timeout_s"] = 604801; }},
        {"an empty text for none", [](nlohmann::json &m) { m["events"][0]["argument"] = ""; }},
        {"a key left out", [](nlohmann::json &m) { m["files"][0].erase("sha256"); }},
        {"a sum of another shape", [](nlohmann::json &m) { m["files"][0]["sha256"] = "ABC123"; }},
        {"the old format", [](nlohmann::json &m) { m["format"] = 1; }},
        {"a key nobody described", [](nlohmann::json &m) { m["extra"] = true; }},
        {"times of an event never sent",
         [&](nlohmann::json &m) { job(m, "m/dies", "detail")["dispatched_ms"] = 0; }},
        {"a copied file without its sum",
         [&](nlohmann::json &m) { registered(m, "copied")["sha256"] = nullptr; }},
        {"a local time", [](nlohmann::json &m) { m["started"] = "2024-01-31 23:59:59"; }},
        {"a path out of the bundle",
         [](nlohmann::json &m) { m["files"][0]["path"] = "../outside"; }},
    };
    std::vector<nlohmann::json> documents = {run.manifest};
    for (const auto &[what, change] : drifts) {
        // Every change starts from a fresh copy of the real manifest, so the edits do not pile up.
        documents.push_back(run.manifest);
        change(documents.back());
    }
    std::vector<std::string> verdicts = check(documents);
    // Must hold before the verdicts are indexed below.
    ASSERT_EQ(verdicts.size(), documents.size());
    EXPECT_EQ(verdicts[0], "valid");
    // Verdict 0 belongs to the unchanged manifest, so change i has verdict i + 1.
    for (std::size_t i = 0; i < drifts.size(); ++i)
        EXPECT_EQ(verdicts[i + 1].rfind("invalid: ", 0), 0u)
            << drifts[i].first << ": " << verdicts[i + 1];
}

// Every text in it, at any depth, that is empty.
void find_empty_texts(const nlohmann::json &j, const std::string &where,
                      std::vector<std::string> &found)
{
    // The place is built up on the way down, as in manifest/events/0/argument. Null is not a
    // string, so it is passed over, which is the difference this test is about.
    if (j.is_string() && j.get<std::string>().empty())
        found.push_back(where);
    else if (j.is_object())
        for (const auto &[key, value] : j.items())
            find_empty_texts(value, where + "/" + key, found);
    else if (j.is_array())
        for (std::size_t i = 0; i < j.size(); ++i)
            find_empty_texts(j[i], where + "/" + std::to_string(i), found);
}

TEST_F(Manifest, AbsentValuesAreNullInTheModulesListingAndInTheManifestAlike)
{
    // Asks the service anew on each call, so the listings before and after the collection can be
    // compared.
    auto listing = [this] {
        Process p({"modules", "--json"}, tmp_.path(), tmp_ / "proc");
        EXPECT_EQ(p.wait(), 0) << p.err();
        std::map<std::string, nlohmann::json> by_name;
        for (const auto &m : nlohmann::json::parse(p.out()))
            by_name[m["name"].get<std::string>()] = m;
        return by_name;
    };
    // Leaves at the first event it gets, so its detail event is never sent.
    FakeModule gone(paths_, "gone/mod", kBasicDetail,
                    [](FakeModule &m, const FakeModule::Event &) { m.disconnect(); });
    wait_connected("gone/mod");
    auto before = listing();
    ASSERT_EQ(before.count("gone/mod"), 1u);
    for (const char *key : {"last_event", "last_result"})
        EXPECT_TRUE(before["gone/mod"].at(key).is_null()) << before["gone/mod"].dump();

    CollectRun run = collect({"--basic", "--detail", "--timeout", "2"});
    ASSERT_EQ(run.exit, 2) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;
    nlohmann::json unsent = run.event("gone/mod", "detail");
    // These must all be null for an event that was never sent, and at() also insists that the keys
    // are there.
    for (const char *key : {"argument", "completion", "completion_body", "dispatched_ms", "output"})
        EXPECT_TRUE(unsent.at(key).is_null()) << key << " " << unsent.dump();
    EXPECT_TRUE(run.manifest["events"][0].at("argument").is_null());
    EXPECT_TRUE(run.module("gone/mod").at("detail_dir").is_string());

    auto after = listing();
    // The listing names the detail event as the last one although it was never sent, because it
    // too was given a result.
    EXPECT_EQ(after["gone/mod"]["last_event"], "detail");
    EXPECT_EQ(after["gone/mod"]["last_result"], "disconnected");
    std::vector<std::string> empty;
    find_empty_texts(run.manifest, "manifest", empty);
    for (const auto &[name, m] : before)
        find_empty_texts(m, "modules before/" + name, empty);
    for (const auto &[name, m] : after)
        find_empty_texts(m, "modules after/" + name, empty);
    // Comparing with an empty list, and not just asking for its size, makes a failure print the
    // places found.
    EXPECT_EQ(empty, std::vector<std::string>{});
}

}  // namespace
}  // namespace ts::test::service
