/*
 * Registers a callback that gives each event the same text, and supplies the means to judge what
 * came of it. The callback notes the event in seen_events(), prints event_text() in slices and
 * completes. flush_units() cuts that same text into the expected pieces, answer_from() gathers the
 * pieces a connection received, and one_left_out() compares such lists.
 */
#include "client_module.h"

#include <techsupport/tech_client.h>

namespace ts::test::driver {
namespace {

// 10000 characters in slices of 500 make 20 output calls, and cut at 4096 they give units of 4096,
// 4096 and 1808.
constexpr std::size_t k_text_len = 10000;
constexpr std::size_t k_call_len = 500;
constexpr std::size_t k_buffer = 4096;

int on_event(TECH_EVENT event, void *)
{
    seen_events().push_back(static_cast<int>(event));
    const std::string &text = event_text();
    for (std::size_t at = 0; at < text.size(); at += k_call_len)
        tech_module_msg_output("%s", text.substr(at, k_call_len).c_str());
    tech_module_msg_deal_completion();
    return 0;
}

}  // namespace

const std::string &event_text()
{
    static const std::string text = [] {
        std::string t(k_text_len, ' ');
        // Neither period, 100 for newlines or 26 for letters, divides 4096, so the units differ
        // and a lost one can be told: their first newlines stand at offsets 99, 3 and 7.
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = i % 100 == 99 ? '\n' : static_cast<char>('a' + i * 7 % 26);
        return t;
    }();
    return text;
}

std::vector<std::string> flush_units()
{
    std::vector<std::string> units;
    for (std::size_t at = 0; at < event_text().size(); at += k_buffer)
        units.push_back(event_text().substr(at, k_buffer));
    return units;
}

std::vector<int> &seen_events()
{
    static std::vector<int> seen;
    return seen;
}

int register_module(const char *name, kx_thread_master *master)
{
    return tech_reg_service_callback(name, master, on_event);
}

Answer answer_from(const ModuleConnection &c, std::size_t from)
{
    Answer a;
    for (std::size_t i = from; i < c.types.size() && a.code < 0; ++i) {
        if (c.types[i] == 0) {
            a.outputs.push_back(c.bodies[i]);
        } else {
            a.code = c.types[i];
            a.body = c.bodies[i];
        }
    }
    return a;
}

bool one_left_out(const std::vector<std::string> &got, const std::vector<std::string> &expected,
                  int &removed)
{
    removed = -1;
    if (got == expected)
        return true;
    if (got.size() + 1 != expected.size())
        return false;
    // Tries each position in turn; among equal neighbours the lowest index is reported.
    for (std::size_t skip = 0; skip < expected.size(); ++skip) {
        std::vector<std::string> rest = expected;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(skip));
        if (rest == got) {
            removed = static_cast<int>(skip);
            return true;
        }
    }
    return false;
}

}  // namespace ts::test::driver
