// The space check: "df" on the collection root, its output caught in a
// scratch file below the temporary root, decides whether a new collection
// file may be started. df is started directly, never through a shell: the
// collection root comes from TMPDIR, which is outside input, and a shell
// redirect would open the scratch path again by name, following whatever
// link was swapped in. The scratch file is created new, under a name of this
// check alone, so that checks of other processes and threads can neither
// read our output nor cut it short, and it is read back from the descriptor
// that df wrote to.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collect/collect_internal.h"
#include "common/runtime_dir.h"
#include "common/runtime_names.h"
#include "internal/fixed_text.h"
#include "internal/tmp_root.h"
#include "internal/unique_handle.h"

namespace ts::collect {
namespace {

constexpr int k_min_available_kib = 5000;
constexpr long k_max_used_percent = 70;
constexpr const auto &k_scratch_dir = common::k_service_dir.text;
constexpr char k_scratch_name[] = ".tech_exper_root_dir";
// Names already taken (a file left by a process of the same id that
// crashed) are skipped, this many at most.
constexpr int k_scratch_tries = 8;

std::atomic<unsigned> g_scratch_count{0};

// Leading decimal digits as strtol reads them, held within int.
long leading_number(const char *field) noexcept
{
    long n = std::strtol(field, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
}

// The scratch file, created new in its checked directory and removed again
// when the check is done with it.
class scratch_file {
public:
    explicit scratch_file(const char *root) noexcept : dir_(root, k_scratch_dir, false)
    {
        for (int i = 0; i < k_scratch_tries && !made_; ++i) {
            std::snprintf(name_, sizeof name_, "%s.%d.%u", k_scratch_name,
                          static_cast<int>(::getpid()), g_scratch_count.fetch_add(1));
            join_fits(path_, sizeof path_, {root, "/", k_scratch_dir, "/", name_});
            if (!dir_)
                return;
            fd_.reset(dir_.open_file(name_, O_RDWR | O_CREAT | O_EXCL, 0600));
            made_ = static_cast<bool>(fd_);
            if (!made_ && errno != EEXIST)
                return;
        }
    }
    ~scratch_file()
    {
        char at_path[PATH_MAX];
        if (made_ && dir_.entry(name_, at_path))
            ::unlinkat(dir_.at(), at_path, 0);
    }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;

    int fd() const noexcept { return fd_.get(); }
    int release() noexcept { return fd_.release(); }
    const char *path() const noexcept { return path_; }

private:
    common::runtime_dir dir_;
    unique_fd fd_;
    bool made_ = false;  // made by us, so removed even once fd_ is handed on
    char name_[NAME_MAX + 1] = {};
    char path_[k_text_size] = {};
};

// df with the collection root as its one argument, its output on out. A
// root that begins with "-" (a relative TMPDIR) is passed as "./" + root,
// so that df cannot take it for an option.
void run_df(const char *root_dir, int out) noexcept
{
    char arg[k_path_size + 2];
    join_fits(arg, sizeof arg, {root_dir[0] == '-' ? "./" : "", root_dir});
    char df[] = "df";
    char *const argv[] = {df, arg, nullptr};
    run_program("df", argv, true, out);
}

// Reads the df output and judges it.
int judge_df_output(const tech_info_file_t &st, std::FILE *in) noexcept
{
    char line[k_text_size];
    if (std::fgets(line, sizeof line, in) == nullptr) {
        record(st, "get syscmd first line err.\r\n");
        return -1;
    }
    if (std::fgets(line, sizeof line, in) == nullptr) {
        record(st, "get syscmd second line err.\r\n");
        return -1;
    }
    record(st, "the second line content is %s.\r\n", line);
    char available[k_path_size] = {};
    char used[k_path_size] = {};
    if (decode_df_line(st, line, available, used) != 0)
        return -1;
    long kib = leading_number(available);
    if (kib < k_min_available_kib) {
        record(st, "dir available left %d.\r\n", static_cast<int>(kib));
        return -1;
    }
    if (leading_number(used) > k_max_used_percent) {
        record(st, "dir space has use %s > 70%%.\r\n", used);
        return -1;
    }
    return 0;
}

}  // namespace

int space_check(const tech_info_file_t &st) noexcept
{
    scratch_file scratch(tmp_root());
    if (scratch.fd() < 0) {
        record(st, "create file: %s faill, err: %s.\r\n", scratch.path(), std::strerror(errno));
        return -1;
    }
    run_df(st.root_dir, scratch.fd());
    // df wrote through a copy of our descriptor, which shares its offset.
    std::FILE *file =
        ::lseek(scratch.fd(), 0, SEEK_SET) == 0 ? ::fdopen(scratch.fd(), "r") : nullptr;
    if (file == nullptr) {
        record(st, "open file: %s faill, err: %s.\r\n", scratch.path(), std::strerror(errno));
        return -1;
    }
    scratch.release();  // the stream closes it
    unique_file in(file);
    return judge_df_output(st, in.get());
}

}  // namespace ts::collect
