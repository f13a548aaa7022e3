// The module that the client's fault drivers register: its callback prints
// a fixed text for every event, in calls the library takes whole, and then
// completes the event. The text fills two output buffers and part of a
// third, so that an event's answer is three flushes and a completion.
#pragma once

#include <techsupport/kx_thread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service_end.h"

namespace ts::test::driver {

// What the callback prints for every event.
const std::string &event_text();
// event_text() cut where the library flushes it: 4096, 4096, the rest.
std::vector<std::string> flush_units();

// Events the callback has been called with, in order.
std::vector<int> &seen_events();

// tech_reg_service_callback with the printing callback.
int register_module(const char *name, kx_thread_master *master);

// An event's answer as the service end saw it: the output texts, then the
// completion, starting at message `from` of a connection.
struct Answer {
    std::vector<std::string> outputs;
    std::int32_t code = -1;  // -1: no completion came
    std::string body;
};
Answer answer_from(const ModuleConnection &c, std::size_t from);

// True when got is expected with at most one element left out, which
// removed reports (-1: none).
bool one_left_out(const std::vector<std::string> &got, const std::vector<std::string> &expected,
                  int &removed);

}  // namespace ts::test::driver
