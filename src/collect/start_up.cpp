// Start-up of experience collection: the state cleared, the module name
// split, the lock set up and the directories of the root and the log built.
#include <techsupport/kx_syslog.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "collect/collect_internal.h"
#include "common/runtime_dir.h"
#include "internal/fixed_text.h"
#include "internal/list.h"
#include "internal/tmp_root.h"

namespace {

// Start-up runs before the collection's own log exists, so it reports to the
// system log, always under these names and at debug level. A macro keeps the
// format checked against its arguments.
#define report(...) printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", LOG_TYPE_DEBUG, __VA_ARGS__)

// The entries of an earlier start-up, if there was one. A state that was
// never started has null links.
void release_file_list()
{
    list_head *head = &g_tech_exper_collect.file_list;
    if (head->next == nullptr)
        return;
    for (list_head *node = head->next; node != head;) {
        list_head *next = node->next;
        std::free(TS_LIST_ENTRY(node, tech_file_info_t, list));
        node = next;
    }
}

void clear_state()
{
    release_file_list();
    std::memset(&g_tech_exper_collect, 0, sizeof g_tech_exper_collect);
    ts::INIT_LIST_HEAD(&g_tech_exper_collect.file_list);
}

// The package part is the text before the first "/", the module part at most
// 32 characters after it; without a "/" the whole name is the module part.
void split_module_name()
{
    std::string_view name(g_tech_mdl_name, ::strnlen(g_tech_mdl_name, sizeof g_tech_mdl_name - 1));
    std::string_view pkg = ts::head_of(name, 0), mdl = name;
    if (std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        pkg = ts::head_of(name, slash);
        mdl = ts::tail_from(name, slash + 1);
    }
    ts::copy_cut(g_tech_exper_collect.pkg_name, sizeof g_tech_exper_collect.pkg_name, pkg.data(),
                 pkg.size());
    ts::copy_cut(g_tech_exper_collect.mdl_name, sizeof g_tech_exper_collect.mdl_name, mdl.data(),
                 32);
}

// Creates the last level of root + "/" + below (by the checked walk: only
// a directory that no other user could steer counts); the path also lands
// in field when it fits, so that field shows how far the set-up came.
bool make_dir(char (&field)[k_collect_path_size], const char *root, std::string_view below)
{
    char path[k_collect_text_size];
    bool fits = tech_collect_join_path(path, {root, "/", below});
    if (fits)
        ts::copy_cut(field, sizeof field, path, sizeof field - 1);
    if (!fits || ts::common::make_runtime_dir(root, below) != 0) {
        report("tech collect create dir %s fail.\r\n", path);
        return false;
    }
    return true;
}

}  // namespace

int tech_collect_init_dir()
{
    tech_info_file_t &st = g_tech_exper_collect;
    if (st.root_dir_exist)
        return 0;
    const char *root = ts::tmp_root();
    char root_dir[k_collect_path_size] = {};
    if (!make_dir(root_dir, root, "exper_collect"))
        return -1;
    std::memcpy(st.root_dir, root_dir, sizeof root_dir);

    if (!make_dir(st.log_path, root, "mng") || !make_dir(st.log_path, root, "mng/tech_support") ||
        !make_dir(st.log_path, root, "mng/tech_support/tech_collect"))
        return -1;
    char log_path[k_collect_text_size];
    if (!tech_collect_join_path(log_path, {st.log_path, "/.", st.mdl_name, ".txt"}))
        return -1;
    ts::copy_cut(st.log_path, sizeof st.log_path, log_path, sizeof st.log_path - 1);
    st.root_dir_exist = true;
    return 0;
}

extern "C" TECHSUPPORT_API void tech_collect_init(void)
{
    clear_state();
    split_module_name();
    tech_info_file_t &st = g_tech_exper_collect;
    if (st.mdl_name[0] == '\0') {
        report("tech-lib(%d): reg module %s name is null.\r\n", static_cast<int>(::getpid()),
               g_tech_mdl_name);
        return;
    }
    if (tech_collect_mutex_init() != 0) {
        report("init collect mutex lock fail.\r\n");
        return;
    }
    if (tech_collect_init_dir() != 0) {
        report("tech-lib(%d, %s): init dir fail.\r\n", static_cast<int>(::getpid()), st.mdl_name);
        return;
    }
    st.init_flag = true;
    tech_collect_info_dump();
}
