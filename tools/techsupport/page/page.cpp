/*
 * Builds the bundle's HTML page as one string from a ManifestView. Page appends the sections to
 * out_ in reading order, so the order of the calls in render is the order on the page. Manifest
 * texts pass through html or append_html on their way in, and link decides whether a path becomes
 * an anchor. The tables' column order is shared with the style sheet and the script, which address
 * cells by position. The overload that takes JSON reads it with view_of first.
 */
#include "page/page.h"

#include "kit/path_parts.h"
#include "page/html.h"
#include "page/page_assets.h"
#include "page/timeline.h"

namespace ts::svc {
namespace {

// Serves for one rendering: it holds references to the view and the prefix, so both must outlive
// it, and render empties the buffer it returns.
class Page {
public:
    Page(const ManifestView &view, const std::string &link_prefix)
        : view_(view), prefix_(link_prefix)
    {
    }

    std::string render()
    {
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"";
        out_ += page_policy();  // a fixed text: quotes, names and base64 only
        out_ += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>Tech-support bundle ";
        append_html(out_, view_.bundle);
        out_ += "</title>\n<style>";
        // Goes in with nothing between it and the tags. The policy holds the SHA-256 of exactly
        // this text, so even an added newline would make the browser refuse the style; the same
        // holds for the script below.
        out_ += kPageStyle;
        out_ += "</style>\n</head>\n<body>\n<h1>Tech-support bundle</h1>\n";
        header();
        jobs();
        out_ += "<h2>Timeline</h2>\n<p class=\"legend\">";
        // The class is the status's identifier, the name that the style sheet's colour rules use;
        // the words beside it are for the reader.
        for (JobStatus ending : kJobEndings)
            out_ += std::string("<span class=\"").append(identifier(ending)) + "\">" +
                    std::string(words(ending)) + "</span>";
        out_ += "</p>\n";
        append_timeline(out_, view_);
        files();
        checksums();
        out_ += "<script>";
        out_ += kPageScript;
        out_ += "</script>\n</body>\n</html>\n";
        // out_ is a member, so a plain return would copy the whole page.
        return std::move(out_);
    }

private:
    // Leaves the td open: HTML ends it at the next cell or at the end of the row.
    void cell(const std::string &text) { out_ += "<td>" + html(text); }

    // A status in words, coloured by its class where the manifest defines it.
    template <typename E>
    void status_cell(const ReadName<E> &status, const std::string &reason = "")
    {
        // Without a value there is no class attribute, and the manifest's text appears only as
        // escaped cell text.
        out_ += status.value ? "<td class=\"" + status.text + "\">" : "<td>";
        append_html(out_, status.words_or_text());
        if (!reason.empty())
            out_ += ": " + html(reason);
    }

    // A link to a file of the bundle that a browser shows as text; text
    // alone for a path that is not one or would not stay inside it, and
    // with a word why for a file of the bundle that it would not.
    void link(const std::string &path, const std::string &text)
    {
        // The list of bundle files is asked for the bare path, as the manifest writes it, but the
        // URL is made from prefix and path together, so the prefix is checked and encoded too.
        // With the prefix "b/", the path "a b.txt" links to "b/a%20b.txt".
        auto target = view_.bundle_files.count(path) ? relative_link(prefix_ + path) : std::nullopt;
        if (target && opens_as_text(path)) {
            out_ += "<a href=\"" + html(*target) + "\">" + html(text) + "</a>";
            return;
        }
        append_html(out_, text);
        // Reached with a target only when the suffix was the obstacle. A path outside the bundle's
        // list, or one that relative_link turned down, gets its text without this note.
        if (target)
            out_ += " <em>(not linked: only .txt and .log files open as plain text)</em>";
    }

    void header()
    {
        out_ += "<table class=\"head\"><tbody>\n";
        for (const auto &[label, value] : view_.header()) {
            out_ += "<tr><th>" + html(label) + "</th><td";
            // The exit code is part of the class name, so exit 0 gives "outcome-0"; the style
            // sheet has colours for 0, 2 and 4.
            if (label == "Outcome")
                out_ += " class=\"outcome-" + std::to_string(view_.outcome().exit) + "\"";
            out_ += '>';
            out_ += html(value.empty() ? "unknown" : value);
            out_ += "</td></tr>\n";
        }
        out_ += "</tbody></table>\n";
    }

    // Moving a column here means changing the assets as well: the style sheet right-aligns columns
    // 4 to 7, the script filters by the first cell, and a heading's "num" class makes its column
    // sort as numbers.
    void jobs()
    {
        out_ += "<h2>Modules and events</h2>\n<table id=\"jobs\"><thead><tr><th>Module<th>Event"
                "<th>Status<th class=\"num\">Output bytes<th class=\"num\">Dump bytes"
                "<th class=\"num\">Dump files<th class=\"num\">Duration (s)<th>Files</tr></thead>"
                "<tbody>\n";
        for (const JobView &job : view_.jobs) {
            out_ += "<tr>";
            cell(job.module);
            cell(job.event);
            status_cell(job.status, job.reason);
            cell(std::to_string(job.bytes));
            cell(std::to_string(job.dump_bytes));
            cell(std::to_string(job.dump_files.size()));
            // The script's numeric sort reads "-" as -1, so jobs without a duration come before
            // those of 0 seconds when ascending.
            cell(job.duration_ms ? seconds_text(*job.duration_ms) : "-");
            out_ += "<td>";
            if (!job.output.empty())
                link(job.output, "output");
            for (const std::string &dump : job.dump_files) {
                out_ += ' ';
                link(dump, name_of(dump));
            }
            out_ += "\n";
        }
        out_ += "</tbody></table>\n<p>" + html(view_.totals_text()) + "</p>\n";
    }

    // Size has to stay the fifth column, which the style sheet right-aligns for this table.
    void files()
    {
        out_ += "<h2>Files</h2>\n";
        if (view_.files.empty()) {
            out_ += "<p>No module brought or asked for a file.</p>\n";
            return;
        }
        out_ += "<table id=\"files\"><thead><tr><th>Module<th>Kind<th>Source<th>Status"
                "<th class=\"num\">Size<th>SHA-256</tr></thead><tbody>\n";
        for (const FileView &f : view_.files) {
            out_ += "<tr>";
            cell(f.module);
            cell(f.kind.words_or_text());
            out_ += "<td>";
            // An empty path means there is no file in the bundle to open, so the source stands as
            // plain text; otherwise the source is the link's text and the path its target.
            if (f.path.empty())
                append_html(out_, f.source);
            else
                link(f.path, f.source);
            status_cell(f.status, f.reason);
            cell(f.size ? std::to_string(*f.size) : "");
            out_ += "<td class=\"sha\">" + html(f.sha256) + "\n";
        }
        out_ += "</tbody></table>\n";
    }

    // Which files the manifest holds the size and SHA-256 of, as they were
    // when the bundle was written: what `show --verify` checks.
    void checksums()
    {
        // Counts distinct paths, since bundle_files is a set.
        const std::size_t n = view_.bundle_files.size();
        out_ += "<h2>Checksums</h2>\n<p id=\"checksums\">When the bundle was written, "
                "manifest.json took the size and SHA-256 of " +
                std::to_string(n) + (n == 1 ? " file" : " files") +
                ": every file of the bundle but manifest.json and this page, which are made "
                "from it. <code>techsupport show --verify</code> checks them again, and an "
                "archive against the .sha256 beside it.</p>\n";
    }

    const ManifestView &view_;
    const std::string &prefix_;
    std::string out_;
};

}  // namespace

std::string bundle_page(const ManifestView &view, const std::string &link_prefix)
{
    return Page(view, link_prefix).render();
}

std::string bundle_page(const nlohmann::json &manifest, const std::string &link_prefix)
{
    // The temporary view lives until the call returns, which is long enough for the references
    // that Page keeps.
    return bundle_page(view_of(manifest), link_prefix);
}

}  // namespace ts::svc
