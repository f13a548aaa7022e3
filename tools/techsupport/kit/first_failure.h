// The first failure of work that goes on after it: what is reported is what
// went wrong first, never the last of what followed from it.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace ts::svc {

class FirstFailure {
public:
    // Keeps what unless a failure came before it; an empty text is none.
    void note(std::string what)
    {
        if (what_.empty())
            what_ = std::move(what);
    }
    // Runs step; a std::system_error it throws is noted, not passed on.
    template <typename Step>
    void attempt(Step step)
    {
        try {
            step();
        } catch (const std::system_error &e) {
            note(e.what());
        }
    }
    bool failed() const { return !what_.empty(); }
    // The first failure, or empty.
    const std::string &what() const { return what_; }

private:
    std::string what_;
};

}  // namespace ts::svc
