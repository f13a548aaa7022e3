/*
 * Reduces how a collection went to one exit status with a message, and puts that status into
 * words; outcome_text builds on exit_name.
 */
#include "wire/outcome.h"

#include "wire/request.h"

namespace ts::svc {

Outcome collection_outcome(const std::string &write_error, const std::string &interrupted,
                           bool every_event_completed, std::size_t events)
{
    // The first cause that applies wins, so an interrupted collection that also hit a write error
    // reports only the write error.
    if (!write_error.empty())
        return {kExitWriteFailure, "the bundle is incomplete: " + write_error};
    if (!interrupted.empty())
        return {kExitPartial, "collection interrupted: " + interrupted};
    if (!every_event_completed)
        return {kExitPartial, "some modules did not complete"};
    // Reached only when every_event_completed is true, so zero events still count as complete and
    // only the message tells.
    if (events == 0)
        return {kExitComplete, "no module took part: none is connected that declares these events"};
    return {kExitComplete, ""};
}

const char *exit_name(int exit)
{
    switch (exit) {
    case kExitComplete:
        return "complete";
    case kExitError:
        return "error";
    case kExitPartial:
        return "partial";
    case kExitBusy:
        return "busy";
    case kExitWriteFailure:
        return "incomplete";
    default:
        return "unknown";
    }
}

std::string outcome_text(const Outcome &outcome)
{
    std::string text = std::to_string(outcome.exit) + " (" + exit_name(outcome.exit) + ")";
    if (!outcome.message.empty())
        text += ": " + outcome.message;
    return text;
}

}  // namespace ts::svc
