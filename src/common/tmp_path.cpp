// Runtime paths below the temporary root. No record is written from here:
// the diagnostic log finds its own file through this routine.
#include <techsupport/tech_client.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "internal/fixed_text.h"
#include "internal/tmp_root.h"

namespace {

bool exists(std::string_view root, std::string_view suffix) noexcept
{
    char dir[PATH_MAX];
    return ts::join_fits(dir, sizeof dir, {root, suffix}) && ::access(dir, F_OK) == 0;
}

// root + suffix exists afterwards (as whatever it already was, or as a new
// directory). The root itself is never created: a root that is missing
// means the runtime files have no place.
bool ensure_dir(std::string_view root, std::string_view suffix) noexcept
{
    char dir[PATH_MAX];
    if (!ts::join_fits(dir, sizeof dir, {root, suffix}))
        return false;
    return ::access(dir, F_OK) == 0 || ::mkdir(dir, 0777) == 0 || errno == EEXIST;
}

}  // namespace

extern "C" void tech_ds_make_tmp_file(const char *filename, char *path, int pathlen)
{
    if (filename == nullptr || path == nullptr || pathlen <= 0)
        return;
    std::string_view root = ts::tmp_root();
    // When root/mng/tech_support resolves, so does root/mng, and neither
    // would be created: one existence test then does for both, which is
    // what every diagnostic record pays for.
    if (!exists(root, "/mng/tech_support") &&
        (!ensure_dir(root, "/mng") || !ensure_dir(root, "/mng/tech_support")))
        return;  // path untouched: callers that zeroed it see an empty path
    std::memset(path, 0, static_cast<std::size_t>(pathlen));
    // A path that does not fit is left empty: cut, it would name another file.
    ts::join_fits(path, static_cast<std::size_t>(pathlen), {root, filename});
}
