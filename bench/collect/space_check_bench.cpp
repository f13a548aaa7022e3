// One space check (a shell running df into the scratch file, read back and
// removed) against one bare run of df with its output to a file.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_collection.h"
#include "collect/collect_internal.h"
#include "side_by_side.h"

extern char **environ;

namespace {

// Starts df directly, found through PATH, with no shell in between, and waits for it so that runs
// do not overlap.
void bare_df(const std::string &root_dir, const std::string &out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open happens in the child, leaving this process's own stdout alone; O_TRUNC keeps only
    // the latest output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *argv[] = {const_cast<char *>("df"), const_cast<char *>(root_dir.c_str()), nullptr};
    pid_t pid = 0;
    // A nonzero return means that no child was started, so there is nothing to wait for.
    if (posix_spawnp(&pid, "df", &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main()
{
    ts::bench::collect::Collection collection;
    if (!collection.ready())
        return 1;
    if (ts::collect::space_check(g_tech_exper_collect) != 0) {
        std::fprintf(stderr, "the space check refuses %s\n", g_tech_exper_collect.root_dir);
        return 1;
    }
    const std::string root_dir = g_tech_exper_collect.root_dir;
    const std::string out = collection.root() + "/df-output";
    ts::bench::Comparison check = ts::bench::side_by_side(
        40, 7,
        [](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                ts::collect::space_check(g_tech_exper_collect);
        },
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                bare_df(root_dir, out);
        });
    ts::bench::report("space check next to a bare df", check, "time",
                      "a figure to watch: the shell and the scratch file");
    return 0;
}
