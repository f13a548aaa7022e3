#include "wire/outcome.h"

#include "wire/request.h"

namespace ts::svc {

Outcome collection_outcome(const std::string &write_error, const std::string &interrupted,
                           bool every_event_completed, std::size_t events)
{
    if (!write_error.empty())
        return {kExitWriteFailure, "the bundle is incomplete: " + write_error};
    if (!interrupted.empty())
        return {kExitPartial, "collection interrupted: " + interrupted};
    if (!every_event_completed)
        return {kExitPartial, "some modules did not complete"};
    if (events == 0)
        return {kExitComplete, "no module took part: none is connected that declares these events"};
    return {kExitComplete, ""};
}

std::string outcome_text(const Outcome &outcome)
{
    const char *word = outcome.exit == kExitComplete  ? "complete"
                       : outcome.exit == kExitPartial ? "partial"
                                                      : "incomplete";
    std::string text = std::to_string(outcome.exit) + " (" + word + ")";
    if (!outcome.message.empty())
        text += ": " + outcome.message;
    return text;
}

}  // namespace ts::svc
