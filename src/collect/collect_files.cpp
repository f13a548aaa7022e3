// Paths, files and directories of the collection. Everything lies below the
// temporary root that start-up found, where other users may place links,
// FIFOs and directories of their own: each directory is reached by the
// checked walk from that root, and files are opened relative to it, or in
// one call while they are the files that the walk last opened there.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "collect/collect_internal.h"
#include "common/known_file.h"
#include "common/runtime_dir.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"

namespace ts::collect {
namespace {

constexpr auto k_root_text = common::join_names("/", common::k_exper_collect_dir);
constexpr std::string_view k_root_name = k_root_text.view();
constexpr mode_t k_file_mode = 0644;

}  // namespace

bool join_path(char (&out)[k_text_size], std::initializer_list<std::string_view> parts) noexcept
{
    return join_fits(out, sizeof out, parts) && std::strlen(out) < k_path_size;
}

bool below_root(const tech_info_file_t &st, const char *path, char (&root)[k_path_size],
                std::string_view &below) noexcept
{
    std::string_view root_dir = st.root_dir;
    std::string_view whole = path != nullptr ? path : "";
    if (!finishes_with(root_dir, k_root_name)) {
        errno = ENOENT;
        return false;
    }
    std::string_view tmp = head_of(root_dir, root_dir.size() - k_root_name.size());
    if (!begins_with(whole, tmp) || whole.size() <= tmp.size() || whole[tmp.size()] != '/') {
        errno = EINVAL;
        return false;
    }
    copy_cut(root, sizeof root, tmp.data(), tmp.size());
    below = tail_from(whole, tmp.size() + 1);
    return true;
}

int open_file(const tech_info_file_t &st, const char *path, int flags,
              common::opened_file *opened) noexcept
{
    char root[k_path_size];
    std::string_view below;
    if (!below_root(st, path, root, below))
        return -1;
    // O_NONBLOCK stays: a regular file ignores it, and the descriptor never
    // leaves the collection, so clearing it would only cost two calls a text.
    return common::reopen_runtime_file(root, below, flags | O_NONBLOCK, k_file_mode, false, opened);
}

int create_dir(const tech_info_file_t &st, const char *path) noexcept
{
    char root[k_path_size];
    std::string_view below;
    if (!below_root(st, path, root, below))
        return -1;
    return common::make_runtime_dir(root, below);
}

}  // namespace ts::collect
