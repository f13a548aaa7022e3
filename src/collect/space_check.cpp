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
#include "internal/fixed_text.h"
#include "internal/tmp_root.h"
#include "internal/unique_file.h"

namespace {

constexpr int k_min_available_kib = 5000;
constexpr long k_max_used_percent = 70;
constexpr char k_scratch_dir[] = "mng/tech_support";
constexpr char k_scratch_name[] = ".tech_exper_root_dir";
// Names already taken (a file left by a process of the same id that
// crashed) are skipped, this many at most.
constexpr int k_scratch_tries = 8;

std::atomic<unsigned> g_scratch_count{0};

// Leading decimal digits as strtol reads them, held within int.
long leading_number(const char *field)
{
    long n = std::strtol(field, nullptr, 10);
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
}

// The scratch file, created new in its checked directory and removed again
// when the check is done with it.
class Scratch {
public:
    explicit Scratch(const char *root) : dir_(root, k_scratch_dir, false)
    {
        for (int i = 0; i < k_scratch_tries && !made_; ++i) {
            std::snprintf(name_, sizeof name_, "%s.%d.%u", k_scratch_name,
                          static_cast<int>(::getpid()), g_scratch_count.fetch_add(1));
            ts::join_fits(path_, sizeof path_, {root, "/", k_scratch_dir, "/", name_});
            if (!dir_)
                return;
            fd_.reset(dir_.open_file(name_, O_RDWR | O_CREAT | O_EXCL, 0600));
            made_ = static_cast<bool>(fd_);
            if (!made_ && errno != EEXIST)
                return;
        }
    }
    ~Scratch()
    {
        char at_path[PATH_MAX];
        if (made_ && dir_.entry(name_, at_path))
            ::unlinkat(dir_.at(), at_path, 0);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    int fd() const { return fd_.get(); }
    int release() { return fd_.release(); }
    const char *path() const { return path_; }

private:
    ts::common::runtime_dir dir_;
    ts::unique_fd fd_;
    bool made_ = false;  // made by us, so removed even once fd_ is handed on
    char name_[NAME_MAX + 1] = {};
    char path_[k_collect_text_size] = {};
};

// df with the collection root as its one argument, its output on out. A
// root that begins with "-" (a relative TMPDIR) is passed as "./" + root,
// so that df cannot take it for an option.
void run_df(int out)
{
    const char *root_dir = g_tech_exper_collect.root_dir;
    char arg[k_collect_path_size + 2];
    ts::join_fits(arg, sizeof arg, {root_dir[0] == '-' ? "./" : "", root_dir});
    char df[] = "df";
    char *const argv[] = {df, arg, nullptr};
    tech_collect_run("df", argv, true, out);
}

// Reads the df output and judges it.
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
    Scratch scratch(ts::tmp_root());
    if (scratch.fd() < 0) {
        tech_collect_dbg("create file: %s faill, err: %s.\r\n", scratch.path(),
                         std::strerror(errno));
        return -1;
    }
    run_df(scratch.fd());
    // df wrote through a copy of our descriptor, which shares its offset.
    std::FILE *file =
        ::lseek(scratch.fd(), 0, SEEK_SET) == 0 ? ::fdopen(scratch.fd(), "r") : nullptr;
    if (file == nullptr) {
        tech_collect_dbg("open file: %s faill, err: %s.\r\n", scratch.path(), std::strerror(errno));
        return -1;
    }
    scratch.release();  // the stream closes it
    ts::unique_file in(file);
    return judge_df_output(in.get());
}
