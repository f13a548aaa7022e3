/*
 * Turns the JSON of a finished collection into text for a terminal. summary_text() builds the
 * heading, the rows and the totals through line(), so that all of them share one column layout.
 * The small readers above it fetch single fields and give a placeholder for one that is missing or
 * of another type, so an incomplete reply still prints. file_warning() words a single warning
 * without prefix or line break; summary_text() adds both to the warnings it is given.
 */
#include "page/summary.h"

#include <cstdio>

namespace ts::svc {
namespace {

// The widths are minimums: a module name over 32 characters is printed whole and pushes the rest
// of its line to the right. Names and status are left-aligned, figures right-aligned.
constexpr const char *kRow = "%-32s %-16s %-12s %12s %12s %5s %9s\n";

std::string text_of(const nlohmann::json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes unsigned integers only, so -1, 1.5 or "7" as a string gives "0", the same as a missing
// key.
std::string number_of(const nlohmann::json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                                     : "0";
}

// Seconds to the millisecond; "-" for an event that was never sent.
std::string seconds_of(const nlohmann::json &j, const char *key = "duration_ms")
{
    // 1234 gives "1.234s" and 0 gives "0.000s", which stays distinct from the "-" of a missing or
    // null value.
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3fs", static_cast<double>(it->get<std::int64_t>()) / 1000);
    return text;
}

std::string line(const std::string &module, const std::string &event, const std::string &status,
                 const std::string &bytes, const std::string &dump_bytes, const std::string &dumps,
                 const std::string &duration)
{
    char text[512];
    std::snprintf(text, sizeof text, kRow, module.c_str(), event.c_str(), status.c_str(),
                  bytes.c_str(), dump_bytes.c_str(), dumps.c_str(), duration.c_str());
    return text;
}

}  // namespace

std::string summary_text(const nlohmann::json &rows, const nlohmann::json &totals,
                         const nlohmann::json &warnings)
{
    std::string out;
    if (!rows.empty()) {
        out += line("MODULE", "EVENT", "STATUS", "BYTES", "DUMP-BYTES", "DUMPS", "DURATION");
        for (const auto &row : rows)
            out += line(text_of(row, "module"), text_of(row, "event"), text_of(row, "status"),
                        number_of(row, "bytes"), number_of(row, "dump_bytes"),
                        number_of(row, "dump_files"), seconds_of(row));
        // These stay "0" when totals has no "statuses" object, so the totals line keeps all its
        // columns.
        std::string completed = "0", skipped = "0";
        if (auto s = totals.find("statuses"); s != totals.end() && s->is_object()) {
            completed = number_of(*s, "completed");
            skipped = number_of(*s, "skipped");
        }
        out += line("TOTAL " + number_of(totals, "modules") + " modules",
                    number_of(totals, "events") + " events", completed + " completed",
                    number_of(totals, "bytes"), number_of(totals, "dump_bytes"),
                    number_of(totals, "dump_files"), seconds_of(totals));
        // Comparing the text is enough, because number_of() gives "0" both for a count of zero and
        // for a missing one.
        if (skipped != "0")
            out += "skipped " + skipped + " events of modules that had timed out, sparing up to " +
                   seconds_of(totals, "saved_ms") + " of waiting\n";
    }
    // Outside the block for rows, so warnings are printed even when no event ran. Entries that are
    // not strings are passed over, as get() would throw on them.
    for (const auto &w : warnings)
        if (w.is_string())
            out += "warning: " + w.get<std::string>() + "\n";
    return out;
}

std::string file_warning(const std::string &module, const std::string &kind,
                         const std::string &source, const std::string &status,
                         const std::string &reason)
{
    // The local string hides the function line() in this scope.
    std::string line = module + ": " + kind + " file " + source + " " + status;
    if (!reason.empty())
        line += " (" + reason + ")";
    return line;
}

}  // namespace ts::svc
