/*
 * Shows how far a collection has got, in one of two ways chosen by terminal_. Off a terminal,
 * update() prints its line at once and tick() repeats the pending events at intervals. On a
 * terminal, update(), waiting() and tick() all end in draw(), which rebuilds the whole row from
 * the stored counts, last event and pending list. Callers pass in the time, so no method here
 * reads a clock.
 */
#include "client/progress.h"

namespace ts::svc {

void Progress::update(std::size_t done, std::size_t total, const std::string &what,
                      Clock::time_point now)
{
    // The first update starts the five-second interval for WAITING lines; until then tick() prints
    // none.
    if (last_lines_ == Clock::time_point{})
        last_lines_ = now;
    done_ = done;
    total_ = total;
    last_ = what;
    if (!terminal_) {
        std::fprintf(out_, "PROGRESS %zu/%zu%s%s\n", done, total, what.empty() ? "" : " ",
                     what.c_str());
        std::fflush(out_);
        return;
    }
    draw(now);
}

void Progress::waiting(std::vector<Waiting> events, Clock::time_point now)
{
    waiting_ = std::move(events);
    told_ = now;
    if (terminal_)
        draw(now);
}

void Progress::tick(Clock::time_point now)
{
    if (terminal_) {
        // A tick alone never starts the bar: update() or waiting() must have drawn it first.
        if (drawn_)
            draw(now);
        return;
    }
    if (waiting_.empty() || last_lines_ == Clock::time_point{} || now - last_lines_ < kWaitingEvery)
        return;
    last_lines_ = now;
    for (const Waiting &w : waiting_)
        std::fprintf(out_, "WAITING %s %s\n", w.module.c_str(), wait_text(w, now).c_str());
    std::fflush(out_);
}

std::string Progress::wait_text(const Waiting &w, Clock::time_point now) const
{
    // The service's figure ages locally: 1000 ms told, then 500 ms passed since told_, reads
    // "1.5s".
    auto ms =
        w.elapsed_ms + std::chrono::duration_cast<std::chrono::milliseconds>(now - told_).count();
    char text[64];
    std::snprintf(text, sizeof text, "%s %.1fs/%ds", w.event.c_str(),
                  static_cast<double>(ms) / 1000, w.timeout_s);
    return text;
}

void Progress::draw(Clock::time_point now)
{
    constexpr std::size_t kBar = 30;
    // A total of 0 gives a full bar and avoids the division; 5 of 12 fills 150 / 12 = 12 cells. If
    // done exceeds total, the resize below cuts the bar back to 30.
    std::size_t filled = total_ == 0 ? kBar : done_ * kBar / total_;
    std::string bar(filled, '#');
    bar.resize(kBar, '-');
    std::string line =
        "[" + bar + "] " + std::to_string(done_) + "/" + std::to_string(total_) + " " + last_;
    if (!waiting_.empty()) {
        // "waiting: a basic 1.0s/3s, b detail 0.2s/200s", as many as fit,
        // then the count of those left out.
        std::string room = line + (last_.empty() ? "" : "; ");
        std::size_t shown = 0;
        for (; shown < waiting_.size(); ++shown) {
            std::string part = (shown == 0 ? "waiting: " : ", ") + waiting_[shown].module + " " +
                               wait_text(waiting_[shown], now);
            std::size_t left = waiting_.size() - shown - 1;
            std::string tail = left > 0 ? " +" + std::to_string(left) + " more" : "";
            // The first event goes in even when it is too long, and the final cut shortens it.
            if (room.size() + part.size() + tail.size() >= width_ && shown > 0)
                break;
            room += part;
        }
        if (shown < waiting_.size())
            room += " +" + std::to_string(waiting_.size() - shown) + " more";
        line = room;
    }
    // The line must stay on one row, or the next redraw leaves it behind.
    if (width_ > 1 && line.size() >= width_)
        line.resize(width_ - 1);
    std::fprintf(out_, "\r\033[K%s", line.c_str());
    std::fflush(out_);
    drawn_ = true;
}

void Progress::finish()
{
    if (terminal_ && drawn_)
        std::fputc('\n', out_);
    drawn_ = false;
}

}  // namespace ts::svc
