// Where the service notes the bundle of a collection while it runs, in its
// runtime directory: a service that finds the note at start had a
// collection cut short by a crash.
#pragma once

#include <string>
#include <vector>

namespace ts::svc {

void note_running(int service_dir, const std::string &bundle);
void clear_running_note(int service_dir);
// The partial bundles that the noted collection left, once the note is read
// and removed; empty when there is no note.
std::vector<std::string> cut_short_leftovers(int service_dir);

}  // namespace ts::svc
