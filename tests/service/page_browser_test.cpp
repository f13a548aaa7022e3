// The page of real collections in a real browser: headless Chromium loads
// index.html from the unpacked archive and from the bundle's directory,
// and the test reads the document it built. One row and one bar per module
// and event with the right statuses; every link a file inside the bundle;
// the hostile module name as text; no request but the page itself; its
// policy refusing a script and an image slipped into it; a screenshot with
// the table in view. Skipped where Chromium cannot start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

#include "browser.h"
#include "fake_module.h"
#include "page_links.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

using Json = nlohmann::json;

const std::string kHostile = "<img src=x onerror=alert(1)>&\"'";
constexpr int kWidth = 1200, kHeight = 900;

std::string status_words(const std::string &status)
{
    std::string words = status;
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
}

// Width and height from a PNG's header; 0, 0 for anything else.
std::pair<unsigned, unsigned> png_size(const std::string &png)
{
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto word = [&png](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {word(16), word(20)};
}

class PageInBrowser : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        std::string why;
        browser_ = Browser::start(tmp_.path(), why);
        if (!browser_)
            GTEST_SKIP() << "Chromium cannot start here: " << why;
        browser_->call(
            "Emulation.setDeviceMetricsOverride",
            {{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    void TearDown() override
    {
        browser_.reset();
        ServiceTest::TearDown();
    }

    // The rows of the table as the document has them, in its order.
    Json rows()
    {
        return browser_->eval(
            "Array.from(document.querySelectorAll('#jobs tbody tr')).map(r => ({"
            "module: r.cells[0].textContent, event: r.cells[1].textContent,"
            "status: r.cells[2].className, words: r.cells[2].textContent,"
            "duration: r.cells[6].textContent, cells: r.cells.length, hidden: r.hidden}))");
    }

    // What the manifest says each row must be, in its order.
    static Json expected_rows(const Json &manifest)
    {
        Json out = Json::array();
        for (const auto &m : manifest["modules"])
            for (const auto &e : m["events"])
                out.push_back({m["name"], e["event"], e["status"]});
        return out;
    }

    static Json row_keys(const Json &rows)
    {
        Json out = Json::array();
        for (const auto &r : rows)
            out.push_back({r["module"], r["event"], r["status"]});
        return out;
    }

    void expect_links_inside(const std::string &dir, std::size_t at_least)
    {
        expect_page_links_inside(*browser_, dir, at_least);
    }

    std::vector<std::string> requests() const { return requested_urls(*browser_); }

    std::unique_ptr<Browser> browser_;
};

TEST_F(PageInBrowser, ARealCollectionReadsRightLinksInsideAndFetchesNothing)
{
    const std::uint32_t basic = 1u << ts::svc::kBasic, both = basic | (1u << ts::svc::kDetail);
    FakeModule ok(paths_, "pkg/ok", both, answer("fine\n"));
    FakeModule slow(paths_, "pkg/slow", basic, [](FakeModule &m, const FakeModule::Event &) {
        ::usleep(300 * 1000);
        m.output("late\n");
        m.complete(ts::svc::kBasicCompletion);
    });
    FakeModule hung(paths_, "pkg/hung", basic, never_complete("started\n"));
    FakeModule full(paths_, "pkg/full", both, [](FakeModule &m, const FakeModule::Event &e) {
        bool detail = e.type == ts::svc::kDetail;
        m.complete(detail ? ts::svc::kDetailNoSpace : ts::svc::kBasicCompletion,
                   detail ? e.body : "");
    });
    FakeModule hostile(paths_, kHostile, basic, answer("hostile\n"));
    for (const std::string &name : {std::string("pkg/ok"), std::string("pkg/slow"),
                                    std::string("pkg/hung"), std::string("pkg/full"), kHostile})
        wait_connected(name);
    // A file registered for pkg/ok that comes, named with what a link must
    // encode, and one that does not.
    const std::string data = tmp_ / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    const std::string brought = data + "/r <b>#1%?.log", absent = data + "/absent.log";
    ASSERT_TRUE(ts::test::write_file(brought, "kept\n"));
    register_on_socket({brought + ",pkg/ok", absent + ",pkg/ok"});
    ASSERT_NO_FATAL_FAILURE(wait_logged(absent + ",pkg/ok"));
    CollectRun run = collect({"--basic", "--detail", "--timeout", "1"});
    ASSERT_EQ(run.exit, 2) << run.err;
    ASSERT_TRUE(run.manifest.is_object()) << run.out;

    // From the archive, unpacked as whoever received it would.
    const std::string unpacked = tmp_ / "unpacked";
    ASSERT_EQ(::mkdir(unpacked.c_str(), 0700), 0);
    Process tar(Process::Program{}, {"/bin/tar", "-xzf", run.archive, "-C", unpacked}, tmp_.path(),
                tmp_ / "proc");
    ASSERT_EQ(tar.wait(), 0) << tar.err();
    const std::string bundle = unpacked + "/" + run.manifest["bundle"].get<std::string>();
    const std::string url = "file://" + bundle + "/index.html";
    browser_->open(url);

    Json table = rows();
    EXPECT_EQ(row_keys(table), expected_rows(run.manifest));
    const std::map<std::pair<std::string, std::string>, std::string> statuses = {
        {{"pkg/ok", "basic"}, "completed"},   {{"pkg/ok", "detail"}, "completed"},
        {{"pkg/slow", "basic"}, "completed"}, {{"pkg/hung", "basic"}, "timed_out"},
        {{"pkg/full", "basic"}, "completed"}, {{"pkg/full", "detail"}, "no_space"},
        {{kHostile, "basic"}, "completed"},
    };
    ASSERT_EQ(table.size(), statuses.size()) << table.dump(1);
    for (const auto &r : table) {
        std::pair<std::string, std::string> key = {r["module"], r["event"]};
        ASSERT_EQ(statuses.count(key), 1u) << r.dump();
        EXPECT_EQ(r["status"], statuses.at(key)) << r.dump();
        EXPECT_EQ(r["words"], status_words(statuses.at(key))) << r.dump();
        EXPECT_EQ(r["cells"], 8) << r.dump();
    }

    // One bar per module and event, in the row of its name, coloured (by
    // its group) as its status says, the slow one longer than the quick.
    Json bars = browser_->eval(
        "Array.from(document.querySelectorAll('#timeline rect')).map(b => ({"
        "status: b.parentNode.getAttribute('class'), width: +b.getAttribute('width'),"
        "name: Array.from(document.querySelectorAll('#timeline .names text')).find("
        "  t => +t.getAttribute('y') === +b.getAttribute('y') + 8).textContent,"
        "title: b.querySelector('title').textContent}))");
    ASSERT_EQ(bars.size(), statuses.size()) << bars.dump(1);
    std::map<std::string, Json> bar_of;
    for (const auto &b : bars) {
        std::string name = b["name"];
        std::size_t space = name.rfind(' ');
        std::pair<std::string, std::string> key = {name.substr(0, space), name.substr(space + 1)};
        ASSERT_EQ(statuses.count(key), 1u) << b.dump();
        EXPECT_EQ(b["status"], statuses.at(key)) << b.dump();
        EXPECT_EQ(b["title"].get<std::string>().rfind(status_words(statuses.at(key)) + ", ", 0), 0u)
            << b.dump();
        bar_of[name] = b;
    }
    EXPECT_GT(bar_of["pkg/slow basic"]["width"], bar_of["pkg/ok basic"]["width"]);
    EXPECT_GT(bar_of["pkg/hung basic"]["width"], bar_of["pkg/slow basic"]["width"]);

    // The files: the one that came with its size, SHA-256 and a link; the
    // other missing, with no link.
    Json files = browser_->eval(
        "Array.from(document.querySelectorAll('#files tbody tr')).map(r => ({"
        "source: r.cells[2].textContent, linked: r.cells[2].querySelector('a') !== null,"
        "status: r.cells[3].className, size: r.cells[4].textContent,"
        "sha256: r.cells[5].textContent.trim()}))");
    std::string sha;
    for (const auto &f : run.manifest["files"])
        if (f["path"].get<std::string>().find("#1") != std::string::npos)
            sha = f["sha256"];
    ASSERT_EQ(sha.size(), 64u) << run.manifest["files"].dump(1);
    Json wanted = Json::array();
    for (const auto &f : files)
        if (f["source"] == brought || f["source"] == absent)
            wanted.push_back(f);
    EXPECT_EQ(wanted, Json::array({{{"source", brought},
                                    {"linked", true},
                                    {"status", "copied"},
                                    {"size", "5"},
                                    {"sha256", sha}},
                                   {{"source", absent},
                                    {"linked", false},
                                    {"status", "missing"},
                                    {"size", ""},
                                    {"sha256", ""}}}))
        << files.dump(1);

    expect_links_inside(bundle, 6);
    // The hostile name is text in its cell and its bar's label, and made
    // no element of its own; nothing opened a dialog.
    Json hostile_text = browser_->eval(
        "(() => { const h = " + Json(kHostile).dump() +
        "; return {imgs: document.querySelectorAll('img').length,"
        "handlers: document.querySelectorAll('[onerror]').length,"
        "cells: Array.from(document.querySelectorAll('#jobs td')).filter(c => c.textContent === "
        "h).length,"
        "labels: Array.from(document.querySelectorAll('#timeline text')).filter(t => "
        "t.textContent === h + ' basic').length}; })()");
    EXPECT_EQ(hostile_text, Json({{"imgs", 0}, {"handlers", 0}, {"cells", 1}, {"labels", 1}}));
    EXPECT_EQ(browser_->events("Page.javascriptDialogOpening").size(), 0u);
    EXPECT_EQ(requests(), std::vector<std::string>{url});

    // The table is in view, painted where it lies; the screenshot has the
    // viewport's size and more than a blank page's bytes.
    Json view = browser_->eval(
        "(() => { const t = document.getElementById('jobs'), r = t.getBoundingClientRect();"
        "const c = t.tBodies[0].rows[0].cells[0], q = c.getBoundingClientRect();"
        "const hit = document.elementFromPoint(q.left + q.width / 2, q.top + q.height / 2);"
        "return {in_view: r.top >= 0 && r.bottom <= innerHeight && r.width > 0,"
        "painted: hit === c || c.contains(hit)}; })()");
    EXPECT_EQ(view, Json({{"in_view", true}, {"painted", true}}));
    std::string png = browser_->screenshot();
    EXPECT_EQ(png_size(png),
              std::make_pair(static_cast<unsigned>(kWidth), static_cast<unsigned>(kHeight)));
    EXPECT_GT(png.size(), 30u * 1024);
    if (const char *to = std::getenv("TS_PAGE_SCREENSHOT"); to && *to) {
        EXPECT_TRUE(ts::test::write_file(to, png));
    }

    // Its script sorts and filters: by duration, the hung module last.
    browser_->eval("document.querySelectorAll('#jobs thead button')[6].click()");
    Json sorted = rows();
    ASSERT_EQ(sorted.size(), table.size());
    EXPECT_EQ(sorted.back()["module"], "pkg/hung");
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_LE(std::stod(sorted[i - 1]["duration"].get<std::string>()),
                  std::stod(sorted[i]["duration"].get<std::string>()));
    browser_->eval("(() => { const f = document.getElementById('filter'); f.value = 'HUNG';"
                   "f.dispatchEvent(new Event('input')); })()");
    std::size_t shown = 0;
    for (const auto &r : rows())
        shown += r["hidden"] == false;
    EXPECT_EQ(shown, 1u);

    // Without script: the same table, in the manifest's order, and no
    // filter box that would do nothing.
    browser_->call("Emulation.setScriptExecutionDisabled", {{"value", true}});
    browser_->open(url);
    browser_->call("Emulation.setScriptExecutionDisabled", {{"value", false}});
    EXPECT_EQ(row_keys(rows()), expected_rows(run.manifest));
    EXPECT_EQ(browser_->eval("document.getElementById('filter')"), nullptr);
}

// Should a text ever slip past the escaping, the page's policy still runs
// no script and fetches nothing but its own.
TEST_F(PageInBrowser, ThePolicyRefusesAScriptAndAnImageSlippedIntoThePage)
{
    FakeModule ok(paths_, "pkg/ok", 1u << ts::svc::kBasic, answer("fine\n"));
    wait_connected("pkg/ok");
    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::string page = ts::test::read_file(run.bundle + "/index.html").value_or("");
    std::size_t body = page.find("<body>");
    ASSERT_NE(body, std::string::npos);
    page.insert(body + 6, "<script>document.title = 'injected';</script>"
                          "<img id=\"probe\" src=\"http://127.0.0.1:9/probe.png\">");
    const std::string tampered = run.bundle + "/tampered.html";
    ASSERT_TRUE(ts::test::write_file(tampered, page));
    browser_->open("file://" + tampered);
    EXPECT_NE(browser_->eval("document.title"), "injected");
    // The page's own script ran: the policy names it rightly.
    EXPECT_EQ(browser_->eval("document.getElementById('filter') !== null"), true);
    // The image was asked for and refused by the policy, before any
    // connection; nothing else but the page itself was asked for.
    std::map<std::string, std::string> refused;  // request id -> why
    for (const auto &e : browser_->events("Network.loadingFailed"))
        refused[e.value("requestId", "")] = e.value("blockedReason", "");
    std::vector<std::string> others;
    for (const auto &e : browser_->events("Network.requestWillBeSent")) {
        std::string url = e["request"].value("url", "");
        if (url == "file://" + tampered)
            continue;
        others.push_back(url);
        EXPECT_EQ(refused[e.value("requestId", "")], "csp") << url;
    }
    EXPECT_EQ(others, std::vector<std::string>{"http://127.0.0.1:9/probe.png"});
}

TEST_F(PageInBrowser, TwoHundredModulesMakeOneRowAndOneBarEach)
{
    std::vector<std::unique_ptr<FakeModule>> modules;
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "load/m%03d", i);
        modules.push_back(
            std::make_unique<FakeModule>(paths_, name, 1u << ts::svc::kBasic, answer("line\n")));
    }
    for (const auto &m : modules)
        wait_connected(m->name());
    CollectRun run = collect({"--basic", "--timeout", "30"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::string page = run.bundle + "/index.html";
    std::cout << "figure: page of a real collection of 200 modules: " << ts::test::file_size(page)
              << " bytes\n";
    browser_->open("file://" + page);
    Json table = rows();
    EXPECT_EQ(row_keys(table), expected_rows(run.manifest));
    EXPECT_EQ(table.size(), 200u);
    Json statuses = browser_->eval("Array.from(document.querySelectorAll('#timeline rect'))"
                                   ".map(b => b.parentNode.getAttribute('class'))");
    EXPECT_EQ(statuses, Json(std::vector<std::string>(200, "completed")));
    expect_links_inside(run.bundle, 200);
}

}  // namespace
}  // namespace ts::test::service
