// What `techsupport collect` prints for a collection whose every figure is
// known: the table of modules and events with their totals and the files
// that did not come, progress lines on a standard error that is no
// terminal, and the directory then the archive as its last two lines; with
// --json, all of it as one document that docs/collect.schema.json takes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "fake_module.h"
#include "schema_check.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

class CollectOutput : public ServiceTest {};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// "1.234s" in milliseconds; -1 for anything else.
long duration_ms(const std::string &text)
{
    double seconds = 0;
    char unit = 0;
    if (std::sscanf(text.c_str(), "%lf%c", &seconds, &unit) != 2 || unit != 's')
        return -1;
    return std::lround(seconds * 1000);
}

TEST_F(CollectOutput, ShowsEachEventTheTotalsTheFilesThatDidNotComeAndEndsWithTheArchive)
{
    const std::string data = tmp_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_TRUE(ts::test::write_file(data + "/real.log", "real\n"));
    ASSERT_EQ(::symlink((data + "/real.log").c_str(), (data + "/link.log").c_str()), 0);
    FakeModule one(paths_, "a/one", (1u << ts::svc::kBasic) | (1u << ts::svc::kDetail),
                   [](FakeModule &m, const FakeModule::Event &e) {
                       if (e.type == ts::svc::kDetail) {
                           EXPECT_TRUE(ts::test::write_file(dump_file_for(e.body, m.name()),
                                                            std::string(2000, 'd')));
                           m.complete(ts::svc::kDetailCompletion);
                           return;
                       }
                       ::usleep(200 * 1000);
                       m.output(std::string(60, 'a'));
                       m.output(std::string(40, 'b'));
                       m.complete(ts::svc::kBasicCompletion);
                   });
    FakeModule two(paths_, "b/two", 1u << ts::svc::kBasic, answer(std::string(50, 'x')));
    wait_connected("a/one");
    wait_connected("b/two");
    register_on_socket(
        {data + "/real.log,b/two", data + "/absent.log,b/two", data + "/link.log,b/two"});
    ASSERT_NO_FATAL_FAILURE(wait_logged(data + "/link.log,b/two"));

    CollectRun run = collect({"--basic", "--detail"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::vector<std::string> out = lines_of(run.out);
    ASSERT_GE(out.size(), 2u) << run.out;

    // The table: a heading, then MODULE EVENT STATUS BYTES DUMP-BYTES DUMPS
    // DURATION for each module and event.
    EXPECT_EQ(words_of(out[0]), (std::vector<std::string>{"MODULE", "EVENT", "STATUS", "BYTES",
                                                          "DUMP-BYTES", "DUMPS", "DURATION"}))
        << out[0];
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> totals, warnings;
    for (const std::string &line : out) {
        std::vector<std::string> w = words_of(line);
        if (w.size() == 7 && (w[0] == "a/one" || w[0] == "b/two"))
            rows[w[0] + " " + w[1]] = w;
        else if (!w.empty() && w[0] == "TOTAL")
            totals = w;
        else if (line.rfind("warning: ", 0) == 0)
            warnings.push_back(line);
    }
    const std::map<std::string, std::vector<std::string>> expected = {
        {"a/one basic", {"a/one", "basic", "completed", "100", "0", "0"}},
        {"a/one detail", {"a/one", "detail", "completed", "0", "2000", "1"}},
        {"b/two basic", {"b/two", "basic", "completed", "50", "0", "0"}},
    };
    ASSERT_EQ(rows.size(), expected.size()) << run.out;
    long longest = 0;
    for (const auto &[key, want] : expected) {
        ASSERT_EQ(rows.count(key), 1u) << key << "\n" << run.out;
        std::vector<std::string> got = rows[key];
        long ms = duration_ms(got.back());
        EXPECT_GE(ms, 0) << key << ": " << got.back();
        longest = std::max(longest, ms);
        got.pop_back();
        EXPECT_EQ(got, want) << key;
    }
    EXPECT_GE(duration_ms(rows["a/one basic"].back()), 200) << run.out;
    // The totals: modules, events, how many completed, bytes, dump bytes,
    // dump files, and the time of the whole collection.
    ASSERT_EQ(totals.size(), 11u) << run.out;
    EXPECT_EQ(std::vector<std::string>(totals.begin(), totals.end() - 1),
              (std::vector<std::string>{"TOTAL", "2", "modules", "3", "events", "3", "completed",
                                        "150", "2000", "1"}));
    EXPECT_GE(duration_ms(totals.back()), longest) << run.out;
    // One warning per registered file that did not come, naming it and why.
    ASSERT_EQ(warnings.size(), 2u) << run.out;
    EXPECT_EQ(warnings[0], "warning: b/two: registered file " + data + "/absent.log missing");
    EXPECT_EQ(
        warnings[1].rfind("warning: b/two: registered file " + data + "/link.log refused (", 0), 0u)
        << warnings[1];
    EXPECT_EQ(run.out.find("real.log"), std::string::npos) << "a file that came is no warning";

    // The directory on the line before the last, the archive last.
    EXPECT_EQ(out[out.size() - 2].rfind(out_dir_ + "/techsupport-", 0), 0u) << run.out;
    EXPECT_EQ(out.back(), out[out.size() - 2] + ".tar.gz");
    struct stat st {};
    EXPECT_EQ(::stat(out.back().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(run.manifest["bundle"], out[out.size() - 2].substr(out_dir_.size() + 1));

    // Standard error is a file here: a line per event that ends, naming
    // the module, the event and how it ended.
    std::vector<std::string> progress;
    for (const std::string &line : lines_of(run.err))
        if (line.rfind("PROGRESS ", 0) == 0)
            progress.push_back(line);
    ASSERT_EQ(progress.size(), 4u) << run.err;
    EXPECT_EQ(progress[0], "PROGRESS 0/3");
    std::set<std::string> ended;
    for (std::size_t i = 1; i < progress.size(); ++i) {
        std::vector<std::string> w = words_of(progress[i]);
        ASSERT_EQ(w.size(), 5u) << progress[i];
        EXPECT_EQ(w[1], std::to_string(i) + "/3");
        EXPECT_EQ(w[4], "completed");
        ended.insert(w[2] + " " + w[3]);
    }
    EXPECT_EQ(ended, (std::set<std::string>{"a/one basic", "a/one detail", "b/two basic"}));
}

// The document a script reads instead of the table: the same rows, totals
// and warnings as the manifest and the table, the paths, the outcome and
// the exit status unchanged; for a partial and a complete collection, and
// for one that made no bundle.
TEST_F(CollectOutput, JsonIsOneDocumentOfTheSchemaWithTheExitStatusUnchanged)
{
    FakeModule ok(paths_, "pkg/ok", 1u << ts::svc::kBasic, answer("fine\n"));
    FakeModule hung(paths_, "pkg/hung", 1u << ts::svc::kBasic, never_complete("started\n"));
    wait_connected("pkg/ok");
    wait_connected("pkg/hung");
    register_on_socket({tmp_ / "absent.log,pkg/ok"});
    ASSERT_NO_FATAL_FAILURE(wait_logged(tmp_ / "absent.log,pkg/ok"));

    const struct {
        const char *what;
        std::vector<std::string> args;
        int exit;
        const char *outcome;
    } cases[] = {
        {"partial", {"--basic", "--timeout", "1", "--json"}, 2, "partial"},
        {"complete", {"--basic", "--module", "pkg/ok", "--json"}, 0, "complete"},
    };
    std::vector<nlohmann::json> documents;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CollectRun run = collect(c.args);
        ASSERT_EQ(run.exit, c.exit) << run.err;
        nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << "not one JSON document:\n" << run.out;
        EXPECT_EQ(doc["exit"], c.exit);
        EXPECT_EQ(doc["outcome"], c.outcome);
        EXPECT_EQ(run.out.find("MODULE"), std::string::npos) << "no table besides";
        // The paths as they are on disk, and the manifest's rows and totals.
        const std::string dir = doc["directory"], archive = doc["archive"];
        EXPECT_EQ(dir.rfind(out_dir_ + "/techsupport-", 0), 0u) << dir;
        EXPECT_EQ(archive, dir + ".tar.gz");
        EXPECT_TRUE(ts::test::exists(archive));
        nlohmann::json manifest = read_json(dir + "/manifest.json");
        EXPECT_EQ(doc["totals"], manifest["totals"]);
        std::vector<std::string> rows, listed;
        for (const auto &row : doc["summary"])
            rows.push_back(row["module"].get<std::string>() + " " +
                           row["status"].get<std::string>());
        for (const auto &m : manifest["modules"])
            for (const auto &e : m["events"])
                listed.push_back(m["name"].get<std::string>() + " " +
                                 e["status"].get<std::string>());
        std::sort(rows.begin(), rows.end());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(rows, listed);
        ASSERT_EQ(doc["warnings"].size(), 1u) << doc.dump(2);
        EXPECT_EQ(doc["warnings"][0],
                  "pkg/ok: registered file " + (tmp_ / "absent.log") + " missing");
        documents.push_back(doc);
    }
    EXPECT_EQ(documents[0]["summary"].size(), 2u);
    EXPECT_EQ(documents[1]["summary"].size(), 1u);

    // No service: no bundle, exit 1, and still one document.
    stop_service();
    CollectRun none = collect({"--basic", "--json"});
    EXPECT_EQ(none.exit, 1);
    nlohmann::json doc = nlohmann::json::parse(none.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << none.out;
    EXPECT_EQ(doc["outcome"], "error");
    EXPECT_TRUE(doc["directory"].is_null());
    EXPECT_TRUE(doc["archive"].is_null());
    EXPECT_TRUE(doc["message"].is_string());
    EXPECT_NE(none.err.find("techsupport: "), std::string::npos) << none.err;
    documents.push_back(doc);

    EXPECT_EQ(schema_verdicts(tmp_, COLLECT_SCHEMA, documents, {MANIFEST_SCHEMA}),
              std::vector<std::string>(documents.size(), "valid"));
}

}  // namespace
}  // namespace ts::test::service
