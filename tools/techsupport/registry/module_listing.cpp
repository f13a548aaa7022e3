/*
 * Turns the registry's records into the JSON list sent to a control client, one object per record
 * in order of first registration, with disconnected modules included.
 */
#include "registry/module_listing.h"

#include "kit/safe_name.h"
#include "registry/registry.h"
#include "wire/control.h"

namespace ts::svc {

nlohmann::json modules_json(const Registry &registry)
{
    nlohmann::json list = nlohmann::json::array();
    // The state is probed afresh on each call, so two listings can differ with no change in the
    // registry.
    for (const ModuleRecord &m : registry.all())
        list.push_back({{"id", m.id},
                        {"name", printable(m.reg.name)},
                        {"pid", m.reg.pid},
                        {"uid", m.peer_uid},
                        {"tech_times", m.reg.tech_times},
                        {"mask", m.reg.mask},
                        {"state", Registry::state(m)},
                        {"registrations", m.registrations},
                        {"last_event", or_null(m.last_event)},
                        {"last_result", m.last_result ? nlohmann::json(identifier(*m.last_result))
                                                      : nlohmann::json(nullptr)}});
    return list;
}

}  // namespace ts::svc
