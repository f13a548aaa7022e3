// The bundle's page from manifests made to order: whatever a module sent
// is text wherever it lands, links name only files of the bundle and stay
// inside it, the page fetches nothing, and the timeline places each event
// where its times say. The page of real collections in a real browser is
// page_browser_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "page/page.h"
#include "page_links.h"

namespace ts::test::service {
namespace {

using Json = nlohmann::json;

Json job(const std::string &event, const std::string &status, std::int64_t from, std::int64_t to,
         const std::string &output)
{
    return {{"event", event},
            {"code", event == "detail" ? 1 : 0},
            {"argument", nullptr},
            {"status", status},
            {"sent", true},
            {"completion", status == "completed" ? Json(7) : Json()},
            {"completion_body", nullptr},
            {"dispatched_ms", from},
            {"ended_ms", to},
            {"duration_ms", to - from},
            {"bytes", 12},
            {"discarded_bytes", 0},
            {"output", output.empty() ? Json() : Json(output)},
            {"dump_files", Json::array()},
            {"refused", Json::array()}};
}

// A manifest of format 2 as collect writes it, with `modules` modules that
// each completed a basic event whose output the bundle holds.
Json manifest(std::size_t modules)
{
    Json m = {{"format", 2},
              {"bundle", "techsupport-20240131-235959"},
              {"host", {{"name", "host"}, {"kernel", "6.1.0"}}},
              {"tool", {{"techsupport", "1.0.0"}}},
              {"libraries", {{"libtechsupport", "1.0.0"}}},
              {"command_line", nullptr},
              {"started", "2024-01-31T23:59:59.000Z"},
              {"finished", "2024-02-01T00:00:01.000Z"},
              {"events", {{{"event", "basic"}, {"code", 0}, {"argument", nullptr}}}},
              {"timeout_s", 200},
              {"redacted", false},
              {"max_module_bytes", 268435456},
              {"interrupted", nullptr},
              {"write_error", nullptr},
              {"missing", Json::array()},
              {"warnings", Json::array()},
              {"totals", {{"modules", modules}, {"events", modules}, {"duration_ms", 2000}}},
              {"files", Json::array()},
              {"modules", Json::array()}};
    for (std::size_t i = 0; i < modules; ++i) {
        std::string name = "pkg/mod" + std::to_string(i);
        std::string output = "modules/pkg#mod" + std::to_string(i) + "/basic.txt";
        m["files"].push_back({{"path", output}, {"size", 12}, {"sha256", std::string(64, 'a')}});
        m["modules"].push_back({{"name", name},
                                {"dir", "modules/pkg#mod" + std::to_string(i)},
                                {"pid", 100 + i},
                                {"uid", 0},
                                {"tech_times", 1},
                                {"mask", 1},
                                {"detail_dir", nullptr},
                                {"ignored_messages", 0},
                                {"events", {job("basic", "completed", 1, 3, output)}},
                                {"files", Json::array()}});
    }
    return m;
}

Json &first_module(Json &m)
{
    return m["modules"][0];
}

Json &first_job(Json &m)
{
    return first_module(m)["events"][0];
}

// A file a module registered, as the manifest lists it.
Json registered(const std::string &source, const std::string &status, const Json &path)
{
    return {{"kind", "registered"},
            {"source", source},
            {"via", "socket"},
            {"registered_by", nullptr},
            {"status", status},
            {"reason", "because"},
            {"bytes", 0},
            {"discarded_bytes", 0},
            {"path", path},
            {"size", path.is_null() ? Json() : Json(5)},
            {"sha256", path.is_null() ? Json() : Json(std::string(64, 'b'))}};
}

std::size_t count_of(const std::string &text, char c)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

const std::string kHostile = "<img src=x onerror=alert(1)>&\"'";
const std::string kEscaped = "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;";

// Each place of a manifest where outside text lands on the page: it is
// planted there once as a harmless word, once as markup. The two pages
// must have the same number of every character that builds markup, so
// that the markup added no element, attribute or quote; and its escaped
// form must be there to read.
TEST(Page, OutsideTextIsTextWhereverItLands)
{
    using Plant = std::function<void(Json &, const std::string &)>;
    const std::vector<std::pair<const char *, Plant>> places = {
        {"module name", [](Json &m, const std::string &t) { first_module(m)["name"] = t; }},
        {"event", [](Json &m, const std::string &t) { first_job(m)["event"] = t; }},
        {"status", [](Json &m, const std::string &t) { first_job(m)["status"] = t; }},
        {"argument asked",
         [](Json &m, const std::string &t) { m["events"][0]["argument"] = "x" + t; }},
        {"host", [](Json &m, const std::string &t) { m["host"]["name"] = t; }},
        {"kernel", [](Json &m, const std::string &t) { m["host"]["kernel"] = t; }},
        {"tool version", [](Json &m, const std::string &t) { m["tool"]["techsupport"] = t; }},
        {"library name", [](Json &m, const std::string &t) { m["libraries"][t] = "1"; }},
        {"bundle name", [](Json &m, const std::string &t) { m["bundle"] = t; }},
        {"started", [](Json &m, const std::string &t) { m["started"] = t; }},
        {"interruption", [](Json &m, const std::string &t) { m["interrupted"] = t; }},
        {"write error", [](Json &m, const std::string &t) { m["write_error"] = t; }},
        {"missing", [](Json &m, const std::string &t) { m["missing"].push_back(t); }},
        {"warning", [](Json &m, const std::string &t) { m["warnings"].push_back(t); }},
        {"total's status", [](Json &m, const std::string &t) { m["totals"]["statuses"][t] = 1; }},
        {"registered file that came",
         [](Json &m, const std::string &t) {
             std::string path = "modules/pkg#mod0/files/" + t;
             first_module(m)["files"].push_back(registered("/" + t, "copied", path));
             m["files"].push_back({{"path", path}, {"size", 5}, {"sha256", "c"}});
         }},
        {"registered file missing",
         [](Json &m, const std::string &t) {
             first_module(m)["files"].push_back(registered("/" + t, "missing", nullptr));
         }},
        {"reason",
         [](Json &m, const std::string &t) {
             Json f = registered("/x", "refused", nullptr);
             f["reason"] = t;
             first_module(m)["files"].push_back(f);
         }},
        {"file kind",
         [](Json &m, const std::string &t) {
             Json f = registered("/x", "missing", nullptr);
             f["kind"] = t;
             first_module(m)["files"].push_back(f);
         }},
        {"sum", [](Json &m, const std::string &t) {
             first_module(m)["files"].push_back(registered("/x", "copied", "modules/x"));
             first_module(m)["files"].back()["sha256"] = t;
         }},
        {"left in the detail directory",
         [](Json &m, const std::string &t) {
             first_job(m)["refused"].push_back({{"name", t}, {"reason", t}});
         }},
        {"dump file",
         [](Json &m, const std::string &t) {
             std::string path = "details/pkg/mod0/" + t;
             first_job(m)["dump_files"].push_back(
                 {{"path", path}, {"bytes", 1}, {"discarded_bytes", 0}, {"size", 1},
                  {"sha256", std::string(64, 'd')}});
             m["files"].push_back({{"path", path}, {"size", 1}, {"sha256", "d"}});
         }},
        {"output",
         [](Json &m, const std::string &t) {
             first_job(m)["output"] = "modules/" + t + "/basic.txt";
             m["files"].push_back({{"path", "modules/" + t + "/basic.txt"}});
         }},
    };
    for (const auto &[place, plant] : places) {
        SCOPED_TRACE(place);
        Json plain = manifest(2), hostile = manifest(2);
        plant(plain, "word");
        plant(hostile, kHostile);
        std::string benign = ts::svc::bundle_page(plain), page = ts::svc::bundle_page(hostile);
        for (char c : {'<', '>', '"', '\''})
            EXPECT_EQ(count_of(page, c), count_of(benign, c)) << "'" << c << "'";
        EXPECT_EQ(page.find(kHostile), std::string::npos);
        // In element text and titles as it was sent; in a link, encoded.
        bool shown =
            page.find(kEscaped) != std::string::npos ||
            page.find("%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27") != std::string::npos;
        EXPECT_TRUE(shown);
    }

    // Control characters are shown, not passed on.
    Json m = manifest(1);
    first_module(m)["name"] = "a\x1b[31mb\x07";
    std::string page = ts::svc::bundle_page(m);
    EXPECT_NE(page.find("a\\x1b[31mb\\x07"), std::string::npos);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
}

// Each path an event's output may claim, and the link the page makes of
// it (empty: no link, the path shown as text).
TEST(Page, LinksNameOnlyFilesOfTheBundleAndStayInsideIt)
{
    const struct {
        std::string path;
        std::string href;
    } cases[] = {
        {"modules/pkg#mod/basic.txt", "modules/pkg%23mod/basic.txt"},
        {"modules/%3Cx%3E/a b?c.txt", "modules/%253Cx%253E/a%20b%3Fc.txt"},
        {"javascript:alert(1).txt", "javascript%3Aalert%281%29.txt"},
        {"modules/a\\b/c.log", "modules/a%5Cb/c.log"},
        {"modules/caf\xc3\xa9/x.txt", "modules/caf%C3%A9/x.txt"},
        {"../outside", ""},
        {"modules/../../outside", ""},
        {"/etc/passwd", ""},
        {"//host/share", ""},
        {"modules//x", ""},
        {"./modules/x", ""},
        {"modules/x/", ""},
        {"modules/a\tb", ""},
        {"modules/\xef\xbf\xbd.txt", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Json m = manifest(1);
        first_job(m)["output"] = c.path;
        m["files"].push_back({{"path", c.path}, {"size", 1}, {"sha256", "e"}});
        std::vector<std::string> links = hrefs(ts::svc::bundle_page(m));
        std::vector<std::string> expected;
        if (!c.href.empty())
            expected.push_back(c.href);
        EXPECT_EQ(links, expected);
    }

    // A file of the bundle that a browser would not open as text (it could
    // run script beside the page) is named without a link, and says why.
    for (const std::string path :
         {"details/pkg/mod/report.html", "details/pkg/mod/chart.svg", "modules/m/dev_intell/sys",
          "modules/m/files/etc/x.xhtml", "modules/m/files/a.txt.html", "modules/m/files/.txt",
          "modules/m/files/notes.TXT"}) {
        SCOPED_TRACE(path);
        Json m = manifest(1);
        first_job(m)["dump_files"].push_back(
            {{"path", path}, {"bytes", 1}, {"discarded_bytes", 0}, {"size", 1}, {"sha256", "f"}});
        first_module(m)["files"].push_back(registered("/src/" + path, "copied", path));
        m["files"].push_back({{"path", path}, {"size", 1}, {"sha256", "f"}});
        std::string page = ts::svc::bundle_page(m);
        EXPECT_EQ(hrefs(page), std::vector<std::string>{"modules/pkg%23mod0/basic.txt"});
        const std::string why = "(not linked: only .txt and .log files open as plain text)";
        std::size_t first = page.find(why);
        EXPECT_NE(first, std::string::npos);
        EXPECT_NE(page.find(why, first + 1), std::string::npos) << "in both tables";
    }

    // A file the manifest does not list in the bundle gets no link, however
    // plain its path; a page beside the bundle's directory reaches into it.
    Json unlisted = manifest(1);
    unlisted["files"] = Json::array();
    EXPECT_EQ(hrefs(ts::svc::bundle_page(unlisted)), std::vector<std::string>{});
    EXPECT_EQ(hrefs(ts::svc::bundle_page(manifest(1), "techsupport-20240131-235959/")),
              std::vector<std::string>{"techsupport-20240131-235959/modules/pkg%23mod0/basic.txt"});
}

TEST(Page, FetchesNothingAndCarriesOnlyItsOwnStyleAndScript)
{
    Json m = manifest(3);
    first_module(m)["files"].push_back(
        registered("/var/log/x.log", "copied", "modules/pkg#mod0/files/var/log/x.log"));
    m["files"].push_back({{"path", "modules/pkg#mod0/files/var/log/x.log"}});
    std::string page = ts::svc::bundle_page(m);
    auto count = [&page](const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = page.find(what); at != std::string::npos;
             at = page.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<script"), 1u);
    EXPECT_EQ(count("<style"), 1u);
    EXPECT_EQ(count("http-equiv=\"Content-Security-Policy\""), 1u);
    // The policy comes before the style and the script it governs.
    EXPECT_LT(page.find("Content-Security-Policy"), page.find("<style"));
    std::smatch policy;
    ASSERT_TRUE(
        std::regex_search(page, policy, std::regex("content=\"(default-src 'none'; [^\"]*)\"")));
    EXPECT_TRUE(std::regex_match(
        policy[1].str(), std::regex("default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='; "
                                    "script-src 'sha256-[A-Za-z0-9+/]{43}='; base-uri 'none'; "
                                    "form-action 'none'")))
        << policy[1];
    // Nothing that loads or runs: no address of anywhere, no element that
    // fetches, no handler or style in an attribute (the policy would refuse
    // those, and a page that needs them would be broken).
    for (const char *what : {"://", "<img", "<link", "<iframe", "<object", "<embed", "src=", "url(",
                             "@import", "style=\"", "javascript:"})
        EXPECT_EQ(page.find(what), std::string::npos) << what;
    EXPECT_FALSE(std::regex_search(page, std::regex(" on[a-z]+=", std::regex::icase)));
}

TEST(Page, TheTimelinePlacesEachEventWhereItsTimesSay)
{
    // 2 s on the axis, 680 units wide from x = 300: an event from 0.5 s to
    // 1.5 s covers a quarter to three quarters of it.
    Json m = manifest(3);
    m["modules"][1]["events"][0] = job("basic", "timed_out", 500, 1500, "");
    Json never = job("detail", "disconnected", 0, 0, "");
    never["sent"] = false;
    for (const char *key : {"dispatched_ms", "ended_ms", "duration_ms"})
        never[key] = nullptr;
    m["modules"][2]["events"].push_back(never);
    std::string page = ts::svc::bundle_page(m);

    // Bars are grouped by status, which colours them; each lies in the row
    // (y) of its event.
    std::map<std::string, std::vector<std::string>> bars;
    std::regex group("<g class=\"([a-z_]+)\">\n((<rect[^\n]*\n)*)</g>");
    std::regex bar("<rect x=\"([0-9]+)\" y=\"([0-9]+)\" width=\"([0-9]+)\" height=\"8\">"
                   "<title>([^<]*)</title></rect>");
    for (auto g = std::sregex_iterator(page.begin(), page.end(), group);
         g != std::sregex_iterator(); ++g) {
        std::string rects = (*g)[2];
        for (auto b = std::sregex_iterator(rects.begin(), rects.end(), bar);
             b != std::sregex_iterator(); ++b)
            bars[(*g)[1]].push_back((*b)[2].str() + " " + (*b)[1].str() + "+" + (*b)[3].str() +
                                    ": " + (*b)[4].str());
    }
    const std::map<std::string, std::vector<std::string>> expected = {
        {"completed",
         {"20 300+1: completed, 0.001 s to 0.003 s (0.002 s), 12 bytes of output",
          "44 300+1: completed, 0.001 s to 0.003 s (0.002 s), 12 bytes of output"}},
        {"timed_out", {"32 470+340: timed out, 0.500 s to 1.500 s (1.000 s), 12 bytes of output"}},
    };
    EXPECT_EQ(bars, expected);
    // Every event has its row and its name; the one never sent is said so.
    for (const char *name :
         {"<text y=\"28\">pkg/mod0 basic</text>", "<text y=\"40\">pkg/mod1 basic</text>",
          "<text y=\"52\">pkg/mod2 basic</text>", "<text y=\"64\">pkg/mod2 detail</text>",
          "<text x=\"304\" y=\"64\">not sent</text>"})
        EXPECT_NE(page.find(name), std::string::npos) << name;
    for (const char *tick : {">0.0 s<", ">0.2 s<", ">1.0 s<", ">2.0 s<"})
        EXPECT_NE(page.find(tick), std::string::npos) << tick;
}

// The totals below the table in one sentence, each noun agreeing with its
// figure, and the statuses in words.
TEST(Page, TheTotalsReadAsASentence)
{
    struct Case {
        int each;
        std::string sentence;
    };
    const Case cases[] = {
        {1, "<p>1 module, 1 event: 1 completed, 1 timed out; 1 byte of output, 1 byte in 1 dump "
            "file; 1 file copied, 1 not; 1 file of 1 byte in the bundle.</p>"},
        {2, "<p>2 modules, 2 events: 2 completed, 2 timed out; 2 bytes of output, 2 bytes in 2 "
            "dump files; 2 files copied, 2 not; 2 files of 2 bytes in the bundle.</p>"},
    };
    for (const Case &c : cases) {
        Json m = manifest(1);
        for (const char *key : {"modules", "events", "bytes", "dump_bytes", "dump_files",
                                "files_copied", "files_not_copied", "bundle_files", "bundle_bytes"})
            m["totals"][key] = c.each;
        m["totals"]["statuses"] = {{"completed", c.each}, {"no_space", 0}, {"timed_out", c.each}};
        std::string page = ts::svc::bundle_page(m);
        EXPECT_NE(page.find(c.sentence), std::string::npos) << c.each;
    }
}

// What the table of 500 modules needs, and less than 100 KB besides: the
// style, the script, the header and the timeline.
TEST(Page, FiveHundredModulesMakeALightPage)
{
    std::string page = ts::svc::bundle_page(manifest(500));
    std::size_t table = page.find("<table id=\"jobs\">");
    ASSERT_NE(table, std::string::npos);
    std::size_t table_bytes = page.find("</table>", table) - table;
    std::cout << "figure: page of 500 modules: " << page.size() << " bytes, " << table_bytes
              << " of them the table\n";
    EXPECT_LT(page.size() - table_bytes, 100u * 1024);
}

}  // namespace
}  // namespace ts::test::service
