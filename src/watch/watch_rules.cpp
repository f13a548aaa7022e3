// Watch rules: the state and action names, and the rules file that holds
// one rule a line for each file a process wants looked after.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/runtime_dir.h"
#include "internal/unique_fd.h"
#include "internal/unique_file.h"

extern "C" {

status_table_t inotify_status_table[STATUS_NUM] = {
    {OPEN, "open"}, {CLOSE, "close"}, {MODIFY, "modify"}, {TRUNC, "trunc"}};
action_table_t inotify_action_table[ACTION_NUM] = {
    {IGNORE, "ignore"}, {RESTART, "restart"}, {UPGRADE, "upgrade"}};

}  // extern "C"

namespace ts::watch {
namespace {

constexpr char k_rules_file[] = "/tmp/fs_rule.conf";
// The same file as the checked walk reaches it: its directory below the
// file-system root, and its name there.
constexpr char k_fs_root[] = "/";
constexpr char k_rules_dir[] = "tmp";
constexpr char k_rules_name[] = "fs_rule.conf";
// Rules name files and actions, nothing secret; only root or we write them.
constexpr mode_t k_rules_mode = 0644;
constexpr char k_rule_format[] = "%-16s%-16s%-s\n";
// A rule line with its line feed fits a reader's buffer of this size.
constexpr std::size_t k_line_size = 512;
// The path column starts this far after a line's first non-blank character.
constexpr std::size_t k_path_column = 32;

// The tables are writable, so a name may have lost its terminator.
template <typename Row>
std::size_t name_length(const Row &row) noexcept
{
    return ::strnlen(row.str, sizeof row.str);
}

template <typename Row, std::size_t N>
char *name_of(Row (&table)[N], int Row::*code, int wanted) noexcept
{
    for (Row &row : table)
        if (row.*code == wanted)
            return row.str;
    return nullptr;
}

// The first row whose name begins with text: the whole name matches, and so
// does any leading part of it.
template <typename Row, std::size_t N>
int code_of(const Row (&table)[N], int Row::*code, const char *text) noexcept
{
    if (text == nullptr)
        return -1;
    std::size_t len = std::strlen(text);
    for (const Row &row : table)
        if (len <= name_length(row) && std::memcmp(row.str, text, len) == 0)
            return row.*code;
    return -1;
}

// Why a rules file that opened is still not one to read or extend: another
// user could have written its rules, or it is another file under a second
// name (a hard link made in /tmp). Null when it is ours alone.
const char *untrusted_because(const struct stat &st) noexcept
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    if (st.st_nlink != 1)
        return "a file with more than one name";
    return nullptr;
}

// The rules file opened for reading from its start and appending, created
// when missing. /tmp is everybody's: a link, a FIFO or a file that another
// user made or may write is refused (and said once in the system log), not
// followed, waited on or trusted. An existing file is opened first, so that
// one of another user's is seen rather than passed by an exclusive create;
// a file that appears between the two opens is looked at once more.
unique_file open_rules() noexcept
{
    common::runtime_dir dir(k_fs_root, k_rules_dir, false);
    if (!dir)
        return unique_file{};
    struct stat st {};
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = dir.open_file(k_rules_name, O_RDWR | O_APPEND, 0, &st);
        if (fd < 0 && errno == ENOENT)
            fd = dir.open_file(k_rules_name, O_RDWR | O_APPEND | O_CREAT | O_EXCL, k_rules_mode,
                               &st);
        if (fd < 0 && errno != EEXIST)
            return unique_file{};
    }
    unique_fd opened(fd);
    if (!opened)
        return unique_file{};
    if (const char *reason = untrusted_because(st)) {
        dir.report_file(k_rules_name, st.st_uid, st.st_mode, reason);
        return unique_file{};
    }
    unique_file file(::fdopen(opened.get(), "a+"));
    if (file)
        (void)opened.release();
    return file;
}

// Whether a line read from the rules file is a rule for filename: its path
// column begins with filename.
bool is_rule_for(const char *line, const char *filename, std::size_t len) noexcept
{
    const char *text = line;
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (std::strlen(text) < k_path_column)
        return false;
    return std::strncmp(text + k_path_column, filename, len) == 0;
}

struct rules_scan {
    bool ok = true;  // the whole file could be read
    bool needs_header = false;
    bool has_rule = false;
};

// Reads the rules file to its end. Every line is examined, so that a rule
// already there is found even when a header has to be added.
rules_scan scan_rules(std::FILE *file, const char *filename) noexcept
{
    rules_scan scan;
    std::size_t len = std::strlen(filename);
    bool first = true;
    char line[k_line_size];
    while (!std::feof(file)) {
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, sizeof line, file) == nullptr) {
            if (std::ferror(file)) {
                scan.ok = false;
                return scan;
            }
            line[0] = '\0';
        }
        if (first)
            scan.needs_header = std::strstr(line, "state") == nullptr;
        first = false;
        if (is_rule_for(line, filename, len))
            scan.has_rule = true;
    }
    return scan;
}

}  // namespace
}  // namespace ts::watch

extern "C" {

char *get_state_str(int state)
{
    return ts::watch::name_of(inotify_status_table, &status_table_t::status, state);
}

char *get_action_str(int action)
{
    return ts::watch::name_of(inotify_action_table, &action_table_t::action, action);
}

int get_state_from_str(const char *str)
{
    return ts::watch::code_of(inotify_status_table, &status_table_t::status, str);
}

int get_action_from_str(const char *str)
{
    return ts::watch::code_of(inotify_action_table, &action_table_t::action, str);
}

int fsui_inotify_register(const char *filename, int state, int action)
{
    if (filename == nullptr || state < OPEN || state >= STATUS_NUM || action < IGNORE ||
        action >= ACTION_NUM)
        return -1;
    // One rule is one line: a line feed in the path would let the caller's
    // text add lines of its own, rules for other files among them.
    if (std::strchr(filename, '\n') != nullptr)
        return -1;
    struct stat status {};
    if (::stat(filename, &status) != 0)
        return -1;
    const char *state_name = get_state_str(state);
    const char *action_name = get_action_str(action);
    if (state_name == nullptr || action_name == nullptr)
        return -1;
    // A longer line would reach a reader in pieces, each misread as a rule.
    char rule[ts::watch::k_line_size];
    int rule_len = std::snprintf(rule, sizeof rule, ts::watch::k_rule_format, state_name,
                                 action_name, filename);
    if (rule_len < 0 || static_cast<std::size_t>(rule_len) >= sizeof rule)
        return -1;

    ts::unique_file file = ts::watch::open_rules();
    if (!file) {
        std::printf("open %s fail!\n", ts::watch::k_rules_file);
        return -1;
    }
    ts::watch::rules_scan scan = ts::watch::scan_rules(file.get(), filename);
    if (!scan.ok)
        return -1;
    if (scan.needs_header) {
        char header[64];
        std::snprintf(header, sizeof header, ts::watch::k_rule_format, "state", "action", "file");
        if (std::fputs(header, file.get()) < 0)
            return -1;
    }
    if (scan.has_rule)
        return -1;
    // A rule that did not reach the file is no rule: report it.
    if (std::fputs(rule, file.get()) < 0 || std::fflush(file.get()) != 0)
        return -1;
    return std::fclose(file.release()) == 0 ? 0 : -1;
}

}  // extern "C"
