// Paths, files and directories of the collection. Everything lies below the
// temporary root that start-up found, where other users may place links,
// FIFOs and directories of their own: each directory is reached by the
// checked walk from that root, and files are opened relative to it.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "collect/collect_internal.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"

namespace {

constexpr std::string_view k_root_name = "/exper_collect";
constexpr mode_t k_file_mode = 0644;

}  // namespace

bool tech_collect_join_path(char (&out)[k_collect_text_size],
                            std::initializer_list<std::string_view> parts)
{
    return ts::join_fits(out, sizeof out, parts) && std::strlen(out) < k_collect_path_size;
}

bool tech_collect_below_root(const char *path, char (&root)[k_collect_path_size],
                             std::string_view &below)
{
    std::string_view root_dir = g_tech_exper_collect.root_dir;
    std::string_view whole = path != nullptr ? path : "";
    if (!ts::finishes_with(root_dir, k_root_name)) {
        errno = ENOENT;
        return false;
    }
    std::string_view tmp = ts::head_of(root_dir, root_dir.size() - k_root_name.size());
    if (!ts::begins_with(whole, tmp) || whole.size() <= tmp.size() || whole[tmp.size()] != '/') {
        errno = EINVAL;
        return false;
    }
    ts::copy_cut(root, sizeof root, tmp.data(), tmp.size());
    below = ts::tail_from(whole, tmp.size() + 1);
    return true;
}

int tech_collect_open_file(const char *path, int flags, struct stat *opened)
{
    char root[k_collect_path_size];
    std::string_view below;
    if (!tech_collect_below_root(path, root, below))
        return -1;
    // O_NONBLOCK stays: a regular file ignores it, and the descriptor never
    // leaves the collection, so clearing it would only cost two calls a text.
    return ts::common::open_runtime_file(root, below, flags | O_NONBLOCK, k_file_mode, opened);
}

int tech_collect_create_dir(const char *path)
{
    char root[k_collect_path_size];
    std::string_view below;
    if (!tech_collect_below_root(path, root, below))
        return -1;
    return ts::common::make_runtime_dir(root, below);
}
