#include "page/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "page/html.h"

namespace ts::svc {
namespace {

// Geometry in the SVG's own units: names right-aligned before kPlotX, bars
// across kPlot after it, one row of kRow per event below the axis. Whole
// units: a thousandth of the width is finer than any eye needs, and the
// page stays small with hundreds of rows.
constexpr long kPlotX = 300, kPlot = 680, kWidth = 1000;
constexpr long kTop = 20, kRow = 12, kBar = 8;
// Longer than any collection lasts (events of at most a day each); a
// manifest that says more is cut there, keeping the arithmetic in range.
constexpr std::int64_t kMaxSpanMs = 1'000'000'000'000;

// A step of 1, 2 or 5 times a power of ten milliseconds that divides the
// axis into at most ten.
std::int64_t tick_step(std::int64_t span_ms)
{
    for (std::int64_t scale = 1;; scale *= 10)
        for (std::int64_t m : {1, 2, 5})
            if (span_ms <= m * scale * 10)
                return m * scale;
}

std::string tick_label(std::int64_t ms, std::int64_t step)
{
    char text[32];
    int decimals = step >= 1000 ? 0 : step >= 100 ? 1 : step >= 10 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f s", decimals, static_cast<double>(ms) / 1000);
    return text;
}

class Timeline {
public:
    explicit Timeline(const ManifestView &view)
        : view_(view), span_(std::max<std::int64_t>(1, view.duration_ms.value_or(0)))
    {
        for (const JobView &job : view.jobs)
            if (drawn(job))
                span_ = std::max(span_, *job.ended_ms);
        span_ = std::min(span_, kMaxSpanMs);
    }

    void append(std::string &out) const
    {
        const std::string h = std::to_string(kTop + kRow * static_cast<long>(view_.jobs.size()));
        out += "<svg id=\"timeline\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + h +
               "\" width=\"" + std::to_string(kWidth) + "\" height=\"" + h +
               "\" role=\"img\" aria-label=\"Each event from its dispatch to its end\">\n";
        axis(out, h);
        out += "<g class=\"names\" transform=\"translate(" + std::to_string(kPlotX - 4) + ")\">";
        for (std::size_t i = 0; i < view_.jobs.size(); ++i) {
            out += "<text y=\"" + std::to_string(row(i) + kBar) + "\">";
            append_html(out, view_.jobs[i].module + " " + view_.jobs[i].event);
            out += "</text>\n";
        }
        out += "</g>\n";
        bars(out);
        out += "</svg>\n";
    }

private:
    static bool drawn(const JobView &job) { return job.sent && job.dispatched_ms && job.ended_ms; }

    static long row(std::size_t i) { return kTop + kRow * static_cast<long>(i); }

    long x(std::int64_t ms) const
    {
        return kPlotX + std::lround(static_cast<double>(ms) * kPlot / static_cast<double>(span_));
    }

    void axis(std::string &out, const std::string &h) const
    {
        std::int64_t step = tick_step(span_);
        out += "<g class=\"axis\">";
        for (std::int64_t t = 0; t <= span_; t += step) {
            std::string at = std::to_string(x(t));
            out += "<line x1=\"" + at + "\" x2=\"" + at + "\" y1=\"14\" y2=\"" + h +
                   "\"/><text x=\"" + at + "\" y=\"10\">" + tick_label(t, step) + "</text>\n";
        }
        out += "</g>\n";
    }

    // The bars grouped by status, which colours them; each in its row.
    // The name is beside the bar, so its title gives the figures.
    void bars(std::string &out) const
    {
        std::map<std::string, std::string> groups;  // class -> its bars
        std::string unsent;
        for (std::size_t i = 0; i < view_.jobs.size(); ++i) {
            const JobView &job = view_.jobs[i];
            const std::string y = std::to_string(row(i));
            if (!drawn(job)) {
                unsent += "<text x=\"" + std::to_string(kPlotX + 4) + "\" y=\"" +
                          std::to_string(row(i) + kBar) + "\">not sent</text>\n";
                continue;
            }
            std::int64_t from = std::clamp<std::int64_t>(*job.dispatched_ms, 0, span_);
            std::int64_t to = std::clamp<std::int64_t>(*job.ended_ms, from, span_);
            std::string &bar = groups[job.status.value ? job.status.text : "other"];
            bar += "<rect x=\"" + std::to_string(x(from)) + "\" y=\"" + y + "\" width=\"" +
                   std::to_string(std::max(1L, x(to) - x(from))) + "\" height=\"" +
                   std::to_string(kBar) + "\"><title>";
            std::string figures = job.status.words_or_text() + ", " + seconds_text(from) +
                                  " s to " + seconds_text(to) + " s (" + seconds_text(to - from) +
                                  " s), " + std::to_string(job.bytes) + " bytes of output";
            if (job.dump_bytes > 0)
                figures += ", " + std::to_string(job.dump_bytes) + " in dump files";
            append_html(bar, figures);
            bar += "</title></rect>\n";
        }
        for (const auto &[status, bar] : groups)
            out += "<g class=\"" + status + "\">\n" + bar + "</g>\n";
        if (!unsent.empty())
            out += "<g class=\"unsent\">" + unsent + "</g>\n";
    }

    const ManifestView &view_;
    std::int64_t span_;  // milliseconds the axis spans
};

}  // namespace

void append_timeline(std::string &out, const ManifestView &view)
{
    Timeline(view).append(out);
}

}  // namespace ts::svc
