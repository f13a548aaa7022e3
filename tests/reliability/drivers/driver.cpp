/*
 * Runs one operation between the shim's begin and end calls, keeps the shim's report, and collects
 * failed expectations until finish() turns them into output and an exit status. faulted() has to
 * come before hit() and report(), which read the report it fills in. The free functions inspect
 * descriptors, files and the dump list's lock from outside the operation.
 */
#include "driver.h"

#include <techsupport/tech_client.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ts::test::driver {

Run::Run()
{
    if (ts_fault_begin == nullptr || ts_fault_end == nullptr) {
        std::fprintf(stderr, "run this driver with the fault-injection shim in LD_PRELOAD\n");
        std::exit(2);
    }
}

void Run::faulted(const std::function<void()> &op, std::size_t sockets_allowed,
                  const std::function<bool(int fd)> &theirs)
{
    // Both snapshots are taken outside the armed section, so listing the descriptors can neither
    // meet the fault nor add to the counted calls.
    const std::vector<std::string> before = open_descriptors();
    ts_fault_begin();
    op();
    ts_fault_end(&report_);
    const std::vector<std::string> after = open_descriptors();
    for (const std::string &fd : after) {
        // Entries compare as number plus target, so a number closed and reused for something else
        // counts as new. atoi stops at the space: "7 -> socket:[99]" yields 7 for theirs().
        if (std::find(before.begin(), before.end(), fd) != before.end() ||
            (theirs && theirs(std::atoi(fd.c_str()))))
            continue;
        if (sockets_allowed > 0 && fd.find(" -> socket:") != std::string::npos) {
            --sockets_allowed;
            continue;
        }
        expect(false, "descriptor left open by the operation: " + fd);
    }
    expect(report_.problem[0] == '\0', std::string("shim: ") + report_.problem);
}

bool Run::hit(const char *call, std::string_view target_part) const
{
    // An empty target_part is found in every target, so hit("calloc") asks about the call alone.
    return report_.injected != 0 && (call == nullptr || std::strcmp(report_.call, call) == 0) &&
           std::string_view(report_.target).find(target_part) != std::string_view::npos;
}

void Run::expect(bool condition, const std::string &what)
{
    if (!condition)
        failures_.push_back(what);
}

int Run::finish()
{
    std::printf("calls=%d\ninjected=%d\ncall=%s\nerror=%d\ntarget=%s\n", report_.calls,
                report_.injected, report_.call, report_.error, report_.target);
    for (const std::string &failure : failures_)
        std::fprintf(stderr, "expectation failed: %s\n", failure.c_str());
    return failures_.empty() ? 0 : 1;
}

std::vector<std::string> open_descriptors()
{
    std::vector<std::string> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // The listing's own descriptor is skipped, since it is closed before the function returns.
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        // readlink adds no terminator; the zeroed buffer and the one byte held back provide it.
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        (void)!::readlink(link.c_str(), target, sizeof target - 1);
        fds.push_back(std::string(entry->d_name) + " -> " + target);
    }
    ::closedir(dir);
    return fds;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(std::string_view content, std::string_view text)
{
    // Matches do not overlap, and text must not be empty, or the search would never advance.
    std::size_t count = 0;
    for (std::size_t at = content.find(text); at != std::string_view::npos;
         at = content.find(text, at + text.size()))
        ++count;
    return count;
}

std::string tmp_root()
{
    const char *root = std::getenv("TMPDIR");
    return root != nullptr ? root : "";
}

bool dump_list_lock_is_free()
{
    // The child answers through its exit status, and its end closes the descriptor it locked.
    // _exit keeps it from flushing output buffers copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = tech_ds_lock_dumpfile();
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ts::test::driver
