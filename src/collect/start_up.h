// Start-up of experience collection, as module registration calls it.
#pragma once

namespace ts::collect {

// Starts collection of the process (g_tech_exper_collect, its writers' lock
// g_tech_exper_mutex) for the module named module_name, clearing what an
// earlier start-up left: tech_collect_init, with the name handed over
// instead of read back. Failures go to the system log and leave collection
// off.
void start_up(const char *module_name) noexcept;

}  // namespace ts::collect
