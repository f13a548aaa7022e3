/*
 * Reads DIR into one view, writes the page from it and prints the same view as text or JSON, so
 * the page and the standard output agree.
 */
#include "fleet/fleet.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fleet/fleet_page.h"
#include "internal/fd_io.h"
#include "internal/unique_fd.h"
#include "show/page_file.h"
#include "wire/request.h"

namespace ts::svc {

int run_fleet(const FleetOptions &options)
{
    FleetView view = read_fleet(options);
    unique_fd dir(retry_eintr(
        [&] { return ::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir)
        throw std::runtime_error("cannot open " + options.dir + ": " + std::strerror(errno));
    write_page_in(dir.get(), options.dir, "index.html", fleet_page(view));
    if (options.json)
        // ASCII only: the names came from devices.
        std::printf(
            "%s\n",
            fleet_json(view).dump(2, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
    else
        std::fputs(fleet_text(view).c_str(), stdout);
    // A failed or unreachable device ends in kExitPartial too, and a DIR without devices in
    // kExitComplete. Page and output are already written by now.
    for (const FleetDevice &d : view.devices)
        if (d.outcome != "ok")
            return kExitPartial;
    return kExitComplete;
}

}  // namespace ts::svc
