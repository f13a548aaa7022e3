/*
 * Gives a test its own TMPDIR and reads back the log written below it. Every query goes through
 * log(), which reads the file afresh, so a result shows the log as it stood at that call.
 */
#include "runtime_root.h"

#include <unistd.h>

#include <cstring>

namespace ts::test::common {

namespace {
constexpr std::size_t k_stamp_len = 16;
}

// dir_ is declared before tmpdir_, so its path exists when TMPDIR is set, and tmpdir_ is destroyed
// first.
RuntimeRoot::RuntimeRoot() : tmpdir_("TMPDIR", dir_.path()) {}

std::string RuntimeRoot::runtime_file(const std::string &name) const
{
    return root() + "/mng/tech_support/" + name;
}

std::string RuntimeRoot::log() const
{
    return ts::test::read_file(log_path()).value_or("");
}

std::vector<std::string> RuntimeRoot::messages() const
{
    std::vector<std::string> out;
    const std::string text = log();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string record = text.substr(at, end - at);
        // A record shorter than the stamp is kept whole, since substr past the end would throw.
        out.push_back(record.size() >= k_stamp_len ? record.substr(k_stamp_len) : record);
        at = end;
    }
    return out;
}

std::vector<std::string> RuntimeRoot::messages_with(const std::string &text) const
{
    std::vector<std::string> out;
    for (const std::string &m : messages())
        if (m.find(text) != std::string::npos)
            out.push_back(m);
    return out;
}

std::string pid_record(const std::string &rest)
{
    return "tech-ds-lib: pid(" + std::to_string(::getpid()) + ") " + rest;
}

std::string error_text(int err)
{
    return std::strerror(err);
}

}  // namespace ts::test::common
