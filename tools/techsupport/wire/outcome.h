// How a collection ended: the exit status `collect` gives, and why it is
// not 0. `show` gives the same for a bundle it reads, from its manifest,
// and the bundle's page states it.
#pragma once

#include <cstddef>
#include <string>

namespace ts::svc {

struct Outcome {
    int exit = 0;         // an ExitStatus (request.h): 0, 2 or 4
    std::string message;  // why the result is not complete, or empty
};

// write_error and interrupted are empty when there was none.
Outcome collection_outcome(const std::string &write_error, const std::string &interrupted,
                           bool every_event_completed, std::size_t events);

// An exit status of `collect` (an ExitStatus) as one word, for scripts
// and readers: "complete", "error", "partial", "busy", "incomplete";
// "unknown" for any other number.
const char *exit_name(int exit);

// The status and its meaning in words, for readers of a page or a
// terminal: "2 (partial): some modules did not complete".
std::string outcome_text(const Outcome &outcome);

}  // namespace ts::svc
