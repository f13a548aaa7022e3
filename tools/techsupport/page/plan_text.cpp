/*
 * Writes the plan of a dry run as plain text for a terminal: a summary, a table of modules, the
 * files with what would become of each, the shared list, warnings and the upper limits. plan_text
 * walks the plan's JSON once per section and leaves rows and file lines to module_row and
 * file_line. The lookup helpers return an empty text, 0 or an empty array where a key is missing
 * or has another type.
 */
#include "page/plan_text.h"

#include <cstdio>

#include "wire/file_kind.h"
#include "wire/file_status.h"

namespace ts::svc {
namespace {

using Json = nlohmann::json;

std::string text(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Accepts only numbers that the JSON holds as unsigned. A plan built in memory from a signed
// integer type reads as 0 here even if the value is positive, so byte counts have to be stored as
// unsigned.
std::uint64_t count(const Json &j, const char *key)
{
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The result refers into j or to a shared empty array, so j must outlive its use.
const Json &array(const Json &j, const char *key)
{
    static const Json kNone = Json::array();
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : kNone;
}

// Joins with bare commas so that the list stays one word in its column; "-" keeps the column from
// being blank when there are no names.
std::string joined(const Json &names)
{
    std::string out;
    // Appended in steps: a prefix inserted at the front of a temporary is
    // what GCC 12's release build takes for an overlapping copy (-Wrestrict).
    for (const Json &n : names)
        if (n.is_string()) {
            if (!out.empty())
                out += ',';
            out += n.get_ref<const std::string &>();
        }
    return out.empty() ? "-" : out;
}

std::string module_row(const Json &m)
{
    char row[512];
    // The widths match the heading in plan_text: seven digits and the "s" fill the eight columns
    // of TIMEOUT. Change both together.
    std::snprintf(row, sizeof row, "%-32s %-40s %7ds %14llu\n", text(m, "name").c_str(),
                  joined(array(m, "events")).c_str(), m.value("timeout_s", 0),
                  static_cast<unsigned long long>(count(m, "max_bytes")));
    return row;
}

// "pkg/mod: registered file /var/log/x.log: would be copied, 120 bytes, to
// modules/pkg#mod/files/var/log/x.log", or why it would not.
std::string file_line(const std::string &module, const Json &f)
{
    std::string line = module + ": " + ReadName<FileKind>(text(f, "kind")).words_or_text() + " " +
                       text(f, "source") + ": ";
    ReadName<FileStatus> status(text(f, "status"));
    // Any other status ends the line here with its words and, if there is one, the reason in
    // brackets; size and target path are given only for a file that would be copied.
    if (!status.is(FileStatus::kWouldCopy)) {
        line += status.words_or_text();
        if (!text(f, "reason").empty())
            line += " (" + text(f, "reason") + ")";
        return line + "\n";
    }
    line += std::string(words(FileStatus::kWouldCopy)) + ", " + std::to_string(count(f, "bytes")) +
            " bytes";
    // Shown only when the limit cuts something off: with bytes 100 and discarded_bytes 20 the line
    // says 100 bytes, then 20 more left out.
    if (count(f, "discarded_bytes") > 0)
        line += " (" + std::to_string(count(f, "discarded_bytes")) +
                " more past the module's limit left out)";
    return line + ", to " + text(f, "path") + "\n";
}

}  // namespace

std::string plan_text(const nlohmann::json &plan)
{
    const Json &modules = array(plan, "modules");
    // Counted ahead of the table because the summary line comes first.
    std::size_t events = 0;
    for (const Json &m : modules)
        events += array(m, "events").size();
    std::string out = "Dry run: no event was sent. A collection would take " +
                      std::to_string(modules.size()) + " modules and " + std::to_string(events) +
                      " events.\n";
    char head[256];
    std::snprintf(head, sizeof head, "%-32s %-40s %8s %14s\n", "MODULE", "EVENTS", "TIMEOUT",
                  "MAX-BYTES");
    out += head;
    for (const Json &m : modules)
        out += module_row(m);
    out += "Files:\n";
    // Set by the first file of any module, so the line for an empty section appears once for the
    // whole plan and not for each module.
    bool any = false;
    for (const Json &m : modules)
        for (const Json &f : array(m, "files")) {
            out += "  " + file_line(text(m, "name"), f);
            any = true;
        }
    if (!any)
        out += "  none registered or found\n";
    // The two branches differ in value category, so the result is a copy, and binding it to a
    // reference keeps it alive to the end of the function. lines points into that copy. Without a
    // shared list the path is empty and the count is 0.
    const Json &list = plan.contains("shared_list") ? plan.at("shared_list") : Json::object();
    const Json &lines = array(list, "lines");
    out += "Shared list " + text(list, "path") + ": " + std::to_string(lines.size()) + " lines\n";
    for (const Json &l : lines)
        if (l.is_string())
            out += "  " + l.get<std::string>() + "\n";
    for (const Json &w : array(plan, "warnings"))
        if (w.is_string())
            out += "warning: " + w.get<std::string>() + "\n";
    out += "The bundle would hold at most " + std::to_string(count(plan, "max_bytes")) +
           " bytes from the modules (each event up to the limit per module, and their files),\n"
           "besides its manifest and page, and take at most " +
           std::to_string(plan.value("max_duration_s", 0)) + " s.\n";
    return out;
}

}  // namespace ts::svc
