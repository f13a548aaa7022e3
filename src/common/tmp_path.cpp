// Runtime paths below the temporary root. No record is written from here:
// the diagnostic log finds its own directory through the same walk.
#include <techsupport/tech_client.h>

#include <cstring>
#include <string_view>

#include "common/runtime_dir.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/tmp_root.h"

extern "C" {

void tech_ds_make_tmp_file(const char *filename, char *path, int pathlen)
{
    if (filename == nullptr || path == nullptr || pathlen <= 0)
        return;
    const char *root = ts::tmp_root();
    // The root itself is never created: a root that is missing means the
    // runtime files have no place. A directory on the way that another user
    // could steer means the same.
    if (!ts::common::runtime_dir(root, ts::common::k_service_dir.view(), true))
        return;  // path untouched: callers that zeroed it see an empty path
    std::memset(path, 0, static_cast<std::size_t>(pathlen));
    // A path that does not fit is left empty: cut, it would name another file.
    ts::join_fits(path, static_cast<std::size_t>(pathlen), {root, filename});
}

}  // extern "C"
