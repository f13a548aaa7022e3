/*
 * Renders a FleetView in two forms, one self-contained HTML page and one padded table for a
 * terminal. For the page, a Page object appends head, matrix, unreachable list and warnings to one
 * string in document order; the script goes last, as it looks up elements by id when it runs. The
 * module names are taken once, so headings and rows share the same columns. Both forms use the
 * same helpers for durations and counts, so these read alike in each.
 */
#include "fleet/fleet_page.h"

#include <algorithm>
#include <cstdio>

#include "fleet/fleet_assets.h"
#include "kit/safe_name.h"
#include "page/html.h"
#include "page/manifest_view.h"
#include "page/page_assets.h"
#include "wire/job_status.h"

namespace ts::svc {
namespace {

// A dash means that the duration is not known, so a measured zero still shows as 0.0; 12.34 shows
// as 12.3.
std::string duration_text(const FleetDevice &d)
{
    if (!d.duration_s)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *d.duration_s);
    return text;
}

// Events a and b give "STATUS (a, b)". The closing bracket comes with the last event, so a cell
// without events has no brackets at all.
std::string cell_text(const FleetCell &cell)
{
    std::string text = ReadName<JobStatus>(cell.status).words_or_text();
    for (std::size_t i = 0; i < cell.events.size(); ++i)
        text += (i == 0 ? " (" : ", ") + cell.events[i] + (i + 1 == cell.events.size() ? ")" : "");
    return text;
}

std::string counts_text(const FleetView &view)
{
    std::string text =
        std::to_string(view.devices.size()) + (view.devices.size() == 1 ? " device" : " devices");
    // The separator is a colon once and commas afterwards. Two ok devices and one failed give "3
    // devices: 1 failed, 2 ok", as the map sorts by outcome; no devices give just "0 devices".
    const char *sep = ": ";
    for (const auto &[outcome, n] : view.counts()) {
        text += sep + std::to_string(n) + " " + outcome;
        sep = ", ";
    }
    return text;
}

// A class name only for the words this page defines.
std::string known_class(const std::string &word)
{
    // A word outside this list still shows as text, but without a class. A new coloured word needs
    // an entry here and a rule in kFleetStyle.
    for (const char *known : {"ok", "partial", "failed", "unreachable", "completed", "timed_out",
                              "no_space", "disconnected", "interrupted"})
        if (word == known)
            return word;
    return "";
}

// Keeps a reference to the view, which must outlive it. render() moves out_ away, so an object
// serves for one call.
class Page {
public:
    explicit Page(const FleetView &view) : view_(view), modules_(view.module_names()) {}

    std::string render()
    {
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"";
        // The policy is made from the same two strings that go inline below, so nothing may be
        // added to them between their tags.
        out_ += content_policy(kFleetStyle, kFleetScript);
        out_ += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>Tech-support fleet</title>\n<style>";
        out_ += kFleetStyle;
        out_ += "</style>\n</head>\n<body>\n<h1>Tech-support fleet</h1>\n<p id=\"counts\">";
        append_html(out_, counts_text(view_));
        // The filter block is left empty for the script to fill, so that no dead controls show
        // without it.
        out_ += "</p>\n<div id=\"filters\" class=\"filters\"></div>\n";
        matrix();
        unreachable();
        warnings();
        out_ += "<script>";
        out_ += kFleetScript;
        out_ += "</script>\n</body>\n</html>\n";
        return std::move(out_);
    }

private:
    void link(const std::string &path, const std::string &text)
    {
        // An empty path, or one that relative_link gives no target for, writes neither link nor
        // text.
        auto target = path.empty() ? std::nullopt : relative_link(path);
        if (target)
            out_ += "<a href=\"" + html(*target) + "\">" + html(text) + "</a>";
    }

    void matrix()
    {
        out_ += "<table id=\"fleet\"><thead><tr><th>Device<th>Host it names<th>Outcome"
                "<th class=\"num\">Duration (s)<th>Case<th>Bundle";
        for (const std::string &m : modules_)
            out_ += "<th>" + html(m);
        out_ += "</tr></thead><tbody>\n";
        for (const FleetDevice &d : view_.devices)
            row(d);
        out_ += "</tbody></table>\n";
    }

    void row(const FleetDevice &d)
    {
        // The script reads data-outcome and the text of the first cell, so both must stay in
        // place. The host cell's tag is left open here, so that the next step can still add
        // attributes to it.
        out_ += "<tr data-outcome=\"" + html(d.outcome) + "\"><td>" + html(d.name) + "<td";
        if (!d.claimed_host.empty() && d.claimed_host != d.name)
            out_ += " class=\"claim\" title=\"not the inventory's name\"";
        // In steps, not as one sum of temporaries (GCC 12's -Wrestrict).
        out_ += '>';
        out_ += html(d.claimed_host.empty() ? "-" : d.claimed_host);
        const std::string cls = known_class(d.outcome);
        out_ += cls.empty() ? "<td>" : "<td class=\"" + cls + "\">";
        append_html(out_, d.outcome);
        if (!d.reason.empty())
            out_ += ": " + html(d.reason);
        out_ += "<td class=\"num\">" + html(duration_text(d)) + "<td>" +
                html(d.case_id.empty() ? "-" : d.case_id) + "<td>";
        link(d.bundle, "archive");
        if (!d.page.empty()) {
            out_ += " ";
            link(d.page, "page");
        }
        // A device that lacks a module still gets an empty cell; without it the later cells would
        // slip under the wrong headings.
        for (const std::string &m : modules_) {
            auto it = d.modules.find(m);
            if (it == d.modules.end()) {
                out_ += "<td>";
                continue;
            }
            const std::string status = known_class(it->second.status);
            out_ += status.empty() ? "<td>" : "<td class=\"" + status + "\">";
            append_html(out_, cell_text(it->second));
        }
        out_ += "\n";
    }

    void unreachable()
    {
        out_ += "<h2>Unreachable devices</h2>\n";
        // The items are gathered first, so that an empty result can say "None." instead of leaving
        // an empty list.
        std::string items;
        for (const FleetDevice &d : view_.devices)
            if (d.outcome == "unreachable")
                items +=
                    "<li>" + html(d.name) + ": " + html(d.reason.empty() ? "-" : d.reason) + "\n";
        out_ += items.empty() ? "<p>None.</p>\n" : "<ul id=\"unreachable\">\n" + items + "</ul>\n";
    }

    void warnings()
    {
        if (view_.warnings.empty())
            return;
        out_ += "<h2>Warnings</h2>\n<ul>\n";
        for (const std::string &w : view_.warnings)
            out_ += "<li>" + html(w) + "\n";
        out_ += "</ul>\n";
    }

    const FleetView &view_;
    const std::vector<std::string> modules_;
    std::string out_;
};

// A text longer than the width is kept whole and pushes the rest of its line to the right; "ok" at
// width 11 takes 12 places with the closing space.
std::string column(const std::string &text, std::size_t width)
{
    return text + std::string(text.size() < width ? width - text.size() : 0, ' ') + " ";
}

}  // namespace

std::string fleet_page(const FleetView &view)
{
    return Page(view).render();
}

std::string fleet_text(const FleetView &view)
{
    // Six is the length of the heading DEVICE. Longer names widen the column, measured in their
    // printable form because that is what gets printed.
    std::size_t width = 6;
    for (const FleetDevice &d : view.devices)
        width = std::max(width, printable(d.name).size());
    std::string out = column("DEVICE", width) + column("OUTCOME", 11) + column("DURATION", 8) +
                      column("CASE", 12) + "NOT-COMPLETED / REASON\n";
    for (const FleetDevice &d : view.devices) {
        std::string not_completed;
        for (const auto &[name, cell] : d.modules)
            if (cell.status != "completed") {
                if (!not_completed.empty())
                    not_completed += ' ';
                not_completed += printable(name);
                not_completed += ':';
                not_completed += cell.status;
            }
        std::string rest = not_completed;
        // Joins the parts of the last column: module m timed out on a device that calls itself b
        // gives "m:timed_out; names itself b", with any reason after that.
        const auto add = [&rest](const std::string &part) {
            if (!rest.empty())
                rest += "; ";
            rest += part;
        };
        if (!d.claimed_host.empty() && d.claimed_host != d.name)
            add("names itself " + printable(d.claimed_host));
        if (!d.reason.empty())
            add(printable(d.reason));
        out += column(printable(d.name), width) + column(d.outcome, 11) +
               column(duration_text(d), 8) +
               column(d.case_id.empty() ? "-" : printable(d.case_id), 12) + rest + "\n";
    }
    for (const std::string &w : view.warnings)
        out += "warning: " + printable(w) + "\n";
    return out + counts_text(view) + "\n";
}

}  // namespace ts::svc
