// The fleet's page in a real browser: headless Chromium loads DIR/index.html
// of a fleet made of real bundles and the test reads the document it built:
// one row per device with its outcome, the hung module timed out in its
// cell, the lying host as text, the filters working, every link a file
// inside DIR, no request but the page itself. Skipped where Chromium cannot
// start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "browser.h"
#include "fleet_fixture.h"

namespace ts::test::service {
namespace {

using Json = nlohmann::json;

class FleetInBrowser : public FleetTest {
protected:
    void SetUp() override
    {
        FleetTest::SetUp();
        std::string why;
        browser_ = Browser::start(tmp_.path(), why);
        if (!browser_)
            GTEST_SKIP() << "Chromium cannot start here: " << why;
        browser_->call(
            "Emulation.setDeviceMetricsOverride",
            {{"width", 1200}, {"height", 520}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    void TearDown() override
    {
        browser_.reset();
        FleetTest::TearDown();
    }

    // The shown rows: device, the host it names, outcome class, hidden.
    Json rows()
    {
        return browser_->eval("Array.from(document.querySelectorAll('#fleet tbody tr')).map(r => ({"
                              "device: r.cells[0].textContent, host: r.cells[1].textContent,"
                              "outcome: r.cells[2].className, hidden: r.hidden}))");
    }

    std::unique_ptr<Browser> browser_;
};

TEST_F(FleetInBrowser, EveryDeviceWithItsStatusesFiltersAndLinksInsideDir)
{
    const std::string dir = make_fleet();
    Process fleet({"fleet", dir}, tmp_.path(), tmp_ / "proc");
    ASSERT_EQ(fleet.wait(60), 2) << fleet.err();
    const std::string url = "file://" + dir + "/index.html";
    browser_->open(url);

    Json shown = rows();
    ASSERT_EQ(shown.size(), 5u) << shown.dump(1);
    std::map<std::string, std::string> outcome;
    for (const auto &r : shown)
        outcome[r["device"]] = r["outcome"];
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"dev-gone", "unreachable"},
                                                           {"dev-liar", "ok"},
                                                           {"dev-ok", "ok"},
                                                           {"dev-partial", "partial"},
                                                           {"dev-tampered", "failed"}}));
    // The hung module's cell, by its column's head.
    Json hung = browser_->eval(
        "(() => { const heads = Array.from(document.querySelectorAll('#fleet thead th'));"
        "const i = heads.findIndex(h => h.textContent === 'pkg/hung');"
        "const row = Array.from(document.querySelectorAll('#fleet tbody tr'))"
        ".find(r => r.cells[0].textContent === 'dev-partial');"
        "return {cls: row.cells[i].className, text: row.cells[i].textContent}; })()");
    EXPECT_EQ(hung, Json({{"cls", "timed_out"}, {"text", "timed out (basic)"}}));
    Json liar = browser_->eval(
        "({lie: document.querySelectorAll('#lie').length,"
        "text: Array.from(document.querySelectorAll('#fleet td')).filter(c => c.textContent === " +
        Json(kLyingHost).dump() + ").length})");
    EXPECT_EQ(liar, Json({{"lie", 0}, {"text", 1}}));
    EXPECT_EQ(browser_->eval("document.querySelector('#unreachable').textContent.trim()"),
              "dev-gone: Failed to connect to the host via ssh: Connection refused");

    if (const char *to = std::getenv("TS_FLEET_SCREENSHOT"); to && *to) {
        EXPECT_TRUE(ts::test::write_file(to, browser_->screenshot()));
    }

    // Only the devices that are not ok, then by name.
    browser_->eval("document.getElementById('only-partial').click()");
    std::map<std::string, bool> hidden;
    for (const auto &r : rows())
        hidden[r["device"]] = r["hidden"];
    EXPECT_EQ(hidden, (std::map<std::string, bool>{{"dev-gone", false},
                                                   {"dev-liar", true},
                                                   {"dev-ok", true},
                                                   {"dev-partial", false},
                                                   {"dev-tampered", false}}));
    browser_->eval("(() => { const f = document.getElementById('name-filter');"
                   "f.value = 'tamp'; f.dispatchEvent(new Event('input')); })()");
    std::size_t visible = 0;
    for (const auto &r : rows())
        visible += r["hidden"] == false;
    EXPECT_EQ(visible, 1u);

    expect_page_links_inside(*browser_, dir, 4);
    EXPECT_EQ(requested_urls(*browser_), std::vector<std::string>{url});
    EXPECT_EQ(browser_->events("Page.javascriptDialogOpening").size(), 0u);
}

}  // namespace
}  // namespace ts::test::service
