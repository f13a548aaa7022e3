/*
 * Drives the collection through its process-wide state: a start stores the module name in
 * g_tech_mdl_name and initialises, and the helpers then read or extend g_tech_exper_collect
 * directly. Paths and list entries therefore describe the latest start in the calling process. The
 * syslog capture registers its own address with a static observer and guards what it gathers with
 * a mutex. The sandbox wrapper mounts a fresh /tmp before the test body runs, so a body calls
 * start() itself.
 */
#include "collect_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "test_files.h"

namespace ts::test::collect {

void start(const std::string &name)
{
    // Clearing first and copying at most size - 1 bytes keeps the name terminated; a longer name
    // is cut.
    std::memset(g_tech_mdl_name, 0, sizeof g_tech_mdl_name);
    std::strncpy(g_tech_mdl_name, name.c_str(), sizeof g_tech_mdl_name - 1);
    tech_collect_init();
}

std::string log_text()
{
    return ts::test::read_file(g_tech_exper_collect.log_path).value_or("");
}

std::string today()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::vector<std::string> listed_dirs()
{
    std::vector<std::string> dirs;
    const list_head *head = &g_tech_exper_collect.file_list;
    // The null test ends the walk at once when the list head is still zeroed, and the head test
    // ends it on an initialised circular list.
    for (const list_head *node = head->next; node != nullptr && node != head; node = node->next)
        dirs.push_back(reinterpret_cast<const tech_file_info_t *>(
                           reinterpret_cast<const char *>(node) - offsetof(tech_file_info_t, list))
                           ->file_dir);
    return dirs;
}

void list_dir(const std::string &dir)
{
    // The library releases entries with free().
    auto *entry = static_cast<tech_file_info_t *>(std::calloc(1, sizeof(tech_file_info_t)));
    // A plain test rather than ASSERT_NE, which the static analyzer cannot
    // see through.
    if (entry == nullptr)
        FAIL() << "no memory for a list entry";
    // calloc has zeroed the entry, so the byte left out here stays the terminator.
    std::strncpy(entry->file_dir, dir.c_str(), sizeof entry->file_dir - 1);
    list_head *head = &g_tech_exper_collect.file_list;
    // Links the entry in before the head, which is the tail, keeping the oldest-first order. The
    // head must already be initialised, because head->prev is dereferenced.
    entry->list.prev = head->prev;
    entry->list.next = head;
    head->prev->next = &entry->list;
    head->prev = &entry->list;
    g_tech_exper_collect.file_num += 1;
}

std::string numbered_file(int n)
{
    return std::string(g_tech_exper_collect.file_dir) + "/" + std::to_string(n) + ".txt";
}

std::vector<std::string> scratch_files(const std::string &root)
{
    std::vector<std::string> left;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty range instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(root + "/mng/tech_support", ec))
        if (entry.path().filename().string().starts_with(".tech_exper_root_dir"))
            left.push_back(entry.path().filename());
    return left;
}

SyslogCapture::SyslogCapture()
{
    kx_syslog_set_observer(&SyslogCapture::observe, this);
}

SyslogCapture::~SyslogCapture()
{
    kx_syslog_set_observer(nullptr, nullptr);
}

std::vector<std::string> SyslogCapture::texts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

bool SyslogCapture::all_startup_tagged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tagged_;
}

void SyslogCapture::observe(void *self, int level, const char *module, const char *level_name,
                            const char *text)
{
    auto *capture = static_cast<SyslogCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->texts_.emplace_back(text);
    // One message with other tags clears the flag for good; with no messages at all it stays true.
    if (level != 7 || std::strcmp(module, "UNKNOW_MODULE") != 0 ||
        std::strcmp(level_name, "DEBUG") != 0)
        capture->tagged_ = false;
}

void in_private_tmp(const std::function<void(ts::test::Sandbox &)> &body, std::size_t tmp_bytes,
                    int timeout_s)
{
    ts::test::run_in_sandbox(
        [&](ts::test::Sandbox &sb) {
            ASSERT_TRUE(sb.tmpfs("/tmp", tmp_bytes, 01777));
            ::unsetenv("TMPDIR");
            body(sb);
        },
        timeout_s);
}

}  // namespace ts::test::collect
