// A headless Chromium for the page's tests, driven over the DevTools
// protocol on a pipe (--remote-debugging-pipe), so that it opens no port.
// It runs in a network namespace of its own, with no interface but a
// loopback that is down: whatever a page or the browser itself tries,
// nothing leaves the machine. Its profile, home and caches are a new
// directory below the test's scratch.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ts::test::service {

class Browser {
public:
    // Starts one: Chromium from $TS_CHROMIUM, else the first of chromium
    // and chromium-browser on PATH. Null, with the reason in why_not, where
    // there is none or it cannot start (the tests then skip).
    static std::unique_ptr<Browser> start(const std::string &scratch, std::string &why_not);
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // A command of the protocol to the page (or, with to_page false, to
    // the browser); its result. Throws std::runtime_error for an error
    // reply, a lost browser, or no reply within 30 s.
    nlohmann::json call(const std::string &method, const nlohmann::json &params = {},
                        bool to_page = true);
    // Loads url in the page and waits for its load event.
    void open(const std::string &url);
    // The value of a JavaScript expression in the page.
    nlohmann::json eval(const std::string &expression);
    // The parameters of every event of that name received so far.
    std::vector<nlohmann::json> events(const std::string &method) const;
    // A PNG of the page's viewport.
    std::string screenshot();

private:
    Browser() = default;
    // Reads messages until the reply to id; events are kept.
    nlohmann::json wait_reply(long id);
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int to_browser_ = -1, from_browser_ = -1;
    long next_id_ = 1;
    std::string session_;   // of the page's target
    std::string buffered_;  // bytes of a message not yet whole
    std::vector<nlohmann::json> received_;
};

// Every link of the page open in b is a regular file inside dir, and
// there are at least at_least of them (GoogleTest expectations).
void expect_page_links_inside(Browser &b, const std::string &dir, std::size_t at_least);
// Every request the page made, by URL.
std::vector<std::string> requested_urls(const Browser &b);

// base64 as the protocol sends binary data.
std::string from_base64(const std::string &text);

}  // namespace ts::test::service
