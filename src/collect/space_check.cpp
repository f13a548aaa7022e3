// The space check: "df" on the collection root, run through the shell into a
// scratch file below the temporary root, decides whether a new collection
// file may be started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collect/collect_internal.h"
#include "internal/tmp_root.h"
#include "internal/unique_file.h"

namespace {

constexpr int k_min_available_kib = 5000;
constexpr long k_max_used_percent = 70;
// Large enough for both paths quoted as plain words; a command that would
// not fit is refused, never cut.
constexpr std::size_t k_command_size = 1024;

// Appends text to out as one single-quoted shell word, each "'" written as
// "'\''": the shell then takes it literally, whatever it holds. False when
// out has no room for it.
bool append_quoted(char *out, std::size_t size, std::size_t &len, const char *text)
{
    auto put = [&](const char *piece, std::size_t n) {
        if (len + n >= size)
            return false;
        std::memcpy(out + len, piece, n);
        len += n;
        out[len] = '\0';
        return true;
    };
    if (!put("'", 1))
        return false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!(*c == '\'' ? put("'\\''", 4) : put(c, 1)))
            return false;
    }
    return put("'", 1);
}

// "df %s > %s" with both paths quoted.
bool build_command(char (&command)[k_command_size], const char *root_dir, const char *scratch)
{
    std::size_t len = 0;
    command[0] = '\0';
    auto put = [&](const char *text) {
        std::size_t n = std::strlen(text);
        if (len + n >= sizeof command)
            return false;
        std::memcpy(command + len, text, n + 1);
        len += n;
        return true;
    };
    return put("df ") && append_quoted(command, sizeof command, len, root_dir) && put(" > ") &&
           append_quoted(command, sizeof command, len, scratch);
}

// Leading decimal digits as strtol reads them, held within int.
long leading_number(const char *field)
{
    long n = std::strtol(field, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
}

// Runs df into the scratch file, whose path lands in scratch. The file is
// created (never through a link) before the shell redirects into it.
bool run_df(char (&scratch)[k_collect_text_size])
{
    char command[k_command_size];
    int err = 0;
    ts::unique_fd out;
    if (!tech_collect_join_path(scratch,
                                {ts::tmp_root(), "/mng/tech_support/.tech_exper_root_dir"}) ||
        !build_command(command, g_tech_exper_collect.root_dir, scratch))
        err = ENAMETOOLONG;
    else if (out.reset(tech_collect_open(scratch)); !out)
        err = errno;
    if (err != 0) {
        tech_collect_dbg("create file: %s faill, err: %s.\r\n", scratch, std::strerror(err));
        return false;
    }
    tech_collect_system(command);
    ::fsync(out.get());
    return true;
}

// Reads the df output and judges it; the scratch file is removed afterwards.
int judge_df_output(std::FILE *in)
{
    char line[k_collect_text_size];
    if (std::fgets(line, sizeof line, in) == nullptr) {
        tech_collect_dbg("get syscmd first line err.\r\n");
        return -1;
    }
    if (std::fgets(line, sizeof line, in) == nullptr) {
        tech_collect_dbg("get syscmd second line err.\r\n");
        return -1;
    }
    tech_collect_dbg("the second line content is %s.\r\n", line);
    char available[k_collect_path_size] = {};
    char used[k_collect_path_size] = {};
    if (tech_collect_decode_line(line, available, used) != 0)
        return -1;
    long kib = leading_number(available);
    if (kib < k_min_available_kib) {
        tech_collect_dbg("dir available left %d.\r\n", static_cast<int>(kib));
        return -1;
    }
    if (leading_number(used) > k_max_used_percent) {
        tech_collect_dbg("dir space has use %s > 70%%.\r\n", used);
        return -1;
    }
    return 0;
}

}  // namespace

int tech_collect_cal_dir_size()
{
    char scratch[k_collect_text_size];
    if (!run_df(scratch))
        return -1;
    int raw;
    do {
        raw = ::open(scratch, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (raw < 0 && errno == EINTR);
    std::FILE *file = raw < 0 ? nullptr : ::fdopen(raw, "r");
    if (file == nullptr) {
        int err = errno;
        if (raw >= 0)
            ::close(raw);
        tech_collect_dbg("open file: %s faill, err: %s.\r\n", scratch, std::strerror(err));
        return -1;
    }
    int result;
    {
        ts::unique_file in(file);
        result = judge_df_output(in.get());
    }
    ::unlink(scratch);
    return result;
}
