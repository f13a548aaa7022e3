// Start-up of experience collection: the state cleared, the module name
// split, the lock set up and the directories of the root and the log built.
#include "collect/start_up.h"

#include <techsupport/kx_syslog.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "collect/collect_internal.h"
#include "common/runtime_dir.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/list.h"
#include "internal/tmp_root.h"

namespace ts::collect {
namespace {

constexpr std::size_t k_module_part_max = 32;
// Room for every start-up report whole: the longest holds a path of a
// text buffer.
constexpr std::size_t k_report_size = 2 * k_text_size;

// Start-up runs before the collection's own log exists, so it reports to the
// system log, always under these names and at debug level.
void report(const char *fmt, ...) noexcept TECHSUPPORT_PRINTF(1, 2);

void report(const char *fmt, ...) noexcept
{
    char text[k_report_size];
    va_list args;
    va_start(args, fmt);
    format_cut(text, sizeof text, fmt, args);
    va_end(args);
    printk_syslog_ext(7, "UNKNOW_MODULE", "DEBUG", LOG_TYPE_DEBUG, "%s", text);
}

// The entries of an earlier start-up, if there was one. A state that was
// never started has null links.
void release_file_list(tech_info_file_t &st) noexcept
{
    list_head *head = &st.file_list;
    if (head->next == nullptr)
        return;
    for (list_head *node = head->next; node != head;) {
        list_head *next = node->next;
        std::free(TS_LIST_ENTRY(node, tech_file_info_t, list));
        node = next;
    }
}

void clear_state(tech_info_file_t &st) noexcept
{
    release_file_list(st);
    std::memset(&st, 0, sizeof st);
    INIT_LIST_HEAD(&st.file_list);
}

// The package part is the text before the first "/", the module part at most
// 32 characters after it; without a "/" the whole name is the module part.
void split_module_name(tech_info_file_t &st, std::string_view name) noexcept
{
    std::string_view pkg = head_of(name, 0), mdl = name;
    if (std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        pkg = head_of(name, slash);
        mdl = tail_from(name, slash + 1);
    }
    copy_cut(st.pkg_name, sizeof st.pkg_name, pkg.data(), pkg.size());
    copy_cut(st.mdl_name, sizeof st.mdl_name, mdl.data(), k_module_part_max);
}

// Creates the last level of root + "/" + below (by the checked walk: only
// a directory that no other user could steer counts); the path also lands
// in field when it fits, so that field shows how far the set-up came.
bool make_dir(char (&field)[k_path_size], const char *root, std::string_view below) noexcept
{
    char path[k_text_size];
    bool fits = join_path(path, {root, "/", below});
    if (fits)
        copy_cut(field, sizeof field, path, sizeof field - 1);
    if (!fits || common::make_runtime_dir(root, below) != 0) {
        report("tech collect create dir %s fail.\r\n", path);
        return false;
    }
    return true;
}

void start_up(tech_info_file_t &st, pthread_mutex_t &writers, const char *module_name) noexcept
{
    clear_state(st);
    std::size_t name_len = module_name != nullptr ? ::strnlen(module_name, 32) : 0;
    split_module_name(st, std::string_view(module_name, name_len));
    if (st.mdl_name[0] == '\0') {
        report("tech-lib(%d): reg module %s name is null.\r\n", static_cast<int>(::getpid()),
               module_name != nullptr ? module_name : "");
        return;
    }
    if (mutex_init(writers) != 0) {
        report("init collect mutex lock fail.\r\n");
        return;
    }
    if (init_dir(st) != 0) {
        report("tech-lib(%d, %s): init dir fail.\r\n", static_cast<int>(::getpid()), st.mdl_name);
        return;
    }
    st.init_flag = true;
    dump_state(st);
}

}  // namespace

int init_dir(tech_info_file_t &st) noexcept
{
    if (st.root_dir_exist)
        return 0;
    const char *root = tmp_root();
    char root_dir[k_path_size] = {};
    if (!make_dir(root_dir, root, common::k_exper_collect_dir.view()))
        return -1;
    std::memcpy(st.root_dir, root_dir, sizeof root_dir);

    if (!make_dir(st.log_path, root, common::k_mng_dir.view()) ||
        !make_dir(st.log_path, root, common::k_service_dir.view()) ||
        !make_dir(st.log_path, root, common::k_collect_log_dir.view()))
        return -1;
    char log_path[k_text_size];
    if (!join_path(log_path, {st.log_path, "/.", st.mdl_name, ".txt"}))
        return -1;
    copy_cut(st.log_path, sizeof st.log_path, log_path, sizeof st.log_path - 1);
    st.root_dir_exist = true;
    return 0;
}

void start_up(const char *module_name) noexcept
{
    start_up(g_tech_exper_collect, g_tech_exper_mutex, module_name);
}

}  // namespace ts::collect

extern "C" {

void tech_collect_init(void)
{
    ts::collect::start_up(g_tech_mdl_name);
}

}  // extern "C"
