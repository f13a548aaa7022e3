// The timeline of a collection as inline SVG: one bar per module and event
// from its dispatch to its end, coloured by status, so that slow and hung
// modules stand out; an axis in seconds from the collection's start; a
// title on each bar with its figures, which browsers show on hover.
#pragma once

#include <string>

#include "page/manifest_view.h"

namespace ts::svc {

void append_timeline(std::string &out, const ManifestView &view);

}  // namespace ts::svc
