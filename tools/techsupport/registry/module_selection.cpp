/*
 * Works out which connected modules a collection takes. The patterns to take, to exclude and for
 * time-outs are first checked against the connected names, so a bad one throws before anything is
 * chosen; one pass over the same list then picks the modules.
 */
#include "registry/module_selection.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kit/name_pattern.h"
#include "kit/safe_name.h"
#include "registry/registry.h"

namespace ts::svc {
namespace {

// False for an empty list, which is why select_modules() tests for an empty request separately.
bool any_matches(const std::vector<std::string> &patterns, const std::string &name)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string &p) { return name_matches(p, name); });
}

std::string connected_list(const std::vector<ModuleRecord *> &connected)
{
    if (connected.empty())
        return "no module is connected";
    std::string list = "connected: ";
    for (std::size_t i = 0; i < connected.size(); ++i)
        list += (i == 0 ? "" : ", ") + printable(connected[i]->reg.name);
    return list;
}

// Each name or pattern of option must match a connected module.
void check_each_matches(const std::vector<std::string> &patterns, const char *option,
                        const std::vector<ModuleRecord *> &connected)
{
    // Stops at the first pattern without a match; with no module connected, that is the first
    // pattern given.
    for (const std::string &p : patterns)
        if (std::none_of(connected.begin(), connected.end(),
                         [&](const ModuleRecord *m) { return name_matches(p, m->reg.name); }))
            throw std::invalid_argument(std::string(option) + ": no connected module named '" +
                                        printable(p) + "' (" + connected_list(connected) + ")");
}

}  // namespace

std::vector<const ModuleRecord *> select_modules(Registry &registry, const CollectRequest &request)
{
    std::vector<ModuleRecord *> connected = registry.connected();
    check_each_matches(request.modules, "--module", connected);
    check_each_matches(request.excluded, "--exclude", connected);
    std::vector<std::string> timed;
    for (const ModuleTimeout &t : request.module_timeouts)
        timed.push_back(t.pattern);
    check_each_matches(timed, "--module-timeout", connected);
    std::vector<const ModuleRecord *> chosen;
    // With a and b connected, excluding b leaves a, even if the request names both. Excluding both
    // gives an empty result, not an error.
    for (const ModuleRecord *m : connected)
        if ((request.modules.empty() || any_matches(request.modules, m->reg.name)) &&
            !any_matches(request.excluded, m->reg.name))
            chosen.push_back(m);
    return chosen;
}

}  // namespace ts::svc
