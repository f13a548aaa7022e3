// Progress of a collection on standard error: a bar that redraws itself
// when it is a terminal, "PROGRESS n/total MODULE EVENT STATUS" lines when
// it is not (a log or another program reads it; the first line, before any
// event has ended, is "PROGRESS 0/total").
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ts::svc {

class Progress {
public:
    Progress(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}
    // what is the event that just ended, "MODULE EVENT STATUS", or empty.
    void update(std::size_t done, std::size_t total, const std::string &what);
    // Ends the bar's line; nothing for line output.
    void finish();

private:
    std::FILE *out_;
    bool terminal_;
    bool drawn_ = false;
};

}  // namespace ts::svc
