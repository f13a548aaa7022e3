#include "client/progress.h"

namespace ts::svc {

void Progress::update(std::size_t done, std::size_t total, const std::string &what)
{
    if (!terminal_) {
        std::fprintf(out_, "PROGRESS %zu/%zu%s%s\n", done, total, what.empty() ? "" : " ",
                     what.c_str());
        std::fflush(out_);
        return;
    }
    constexpr std::size_t kWidth = 30;
    std::size_t filled = total == 0 ? kWidth : done * kWidth / total;
    std::string bar(filled, '#');
    bar.resize(kWidth, '-');
    std::fprintf(out_, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done, total, what.c_str());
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
