// 100,000 events read through inotify_next_events and mapped to their paths
// against raw reads of the same events, at 100, 1000 and 5000 watches. The
// mapping must not slow with the list: at 5000 watches the library keeps at
// least half the raw rate.
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scratch_tree.h"
#include "side_by_side.h"

namespace {

constexpr std::size_t k_events_per_run = 10000;  // below the kernel's queue of 16384
constexpr int k_rounds = 10;                     // 100,000 events a side
constexpr std::uint32_t k_mask = IN_ATTRIB;

volatile std::size_t sink;

struct Setup {
    std::vector<int> library_queues;
    std::vector<int> raw_queues;
    std::vector<std::string> dirs;  // the watched directories, in the order watched
    std::vector<int> wds;           // their descriptors, the same in every queue
};

int watch_all(const std::vector<std::string> &dirs, std::vector<int> *wds)
{
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        std::perror("inotify_init1");
        std::exit(1);
    }
    for (const std::string &dir : dirs) {
        int wd = ::inotify_add_watch(fd, dir.c_str(), k_mask);
        if (wd < 0) {
            std::perror(dir.c_str());
            std::exit(1);
        }
        wds->push_back(wd);
    }
    return fd;
}

// Every queue receives every event, so the events of all runs are made once,
// before any run is measured.
Setup make_queues(ts::bench::watch::ScratchTree &tree, std::size_t watches)
{
    std::vector<std::string> dirs, files;
    char name[64];
    for (std::size_t i = 0; i < watches; ++i) {
        std::snprintf(name, sizeof name, "w%zu_%zu", watches, i);
        dirs.push_back(tree.dir(name));
        std::snprintf(name, sizeof name, "w%zu_%zu/changed", watches, i);
        files.push_back(tree.file(name));
    }
    Setup setup;
    inotify_initialize();
    int probe = watch_all(dirs, &setup.wds);
    for (std::size_t i = 0; i < dirs.size(); ++i)
        inotify_add_watch_list(dirs[i].c_str(), setup.wds[i]);
    setup.dirs = dirs;
    // One queue a measured run, and one more a side for the warm-up.
    for (int i = 0; i < 2 * (k_rounds + 1); ++i) {
        std::vector<int> wds;
        int fd = watch_all(dirs, &wds);
        if (wds != setup.wds) {
            std::fprintf(stderr, "watch descriptors differ between instances\n");
            std::exit(1);
        }
        (i % 2 == 0 ? setup.library_queues : setup.raw_queues).push_back(fd);
    }
    // Spread over the watches, so that the mapping meets every place in the
    // list and no two following events are alike (the kernel merges those).
    for (std::size_t i = 0; i < k_events_per_run; ++i)
        ::utimensat(AT_FDCWD, files[i % files.size()].c_str(), nullptr, 0);

    int pending = 0;
    ::ioctl(probe, FIONREAD, &pending);
    std::size_t expected = k_events_per_run * (sizeof(inotify_event) + 16);
    if (static_cast<std::size_t>(pending) != expected) {
        std::fprintf(stderr, "queued %d bytes, expected %zu\n", pending, expected);
        std::exit(1);
    }
    ::close(probe);
    return setup;
}

// Untimed: a fast mapping that names the wrong directory is no result.
void check_mapping(const Setup &setup)
{
    for (std::size_t i = 0; i < setup.wds.size(); ++i) {
        const char *path = find_inotify_filename_from_wd(setup.wds[i]);
        std::string listed = setup.dirs[i].substr(0, FS_INOTIFY_PATH_MAX);
        if (path == nullptr || listed != path) {
            std::fprintf(stderr, "wd %d maps to %s, not %s\n", setup.wds[i],
                         path != nullptr ? path : "nothing", listed.c_str());
            std::exit(1);
        }
    }
}

void close_all(const Setup &setup)
{
    for (int fd : setup.library_queues)
        ::close(fd);
    for (int fd : setup.raw_queues)
        ::close(fd);
}

// Calls visit for each record of a buffer of len bytes; returns the count.
template <typename Visit>
std::size_t walk_records(const char *buffer, std::size_t len, Visit visit)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= len; ++count) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        visit(event);
        at += sizeof event + event.len;
    }
    return count;
}

long inotify_limit(const char *name)
{
    char path[128];
    std::snprintf(path, sizeof path, "/proc/sys/fs/inotify/%s", name);
    std::FILE *file = std::fopen(path, "re");
    long value = -1;
    if (file != nullptr) {
        if (std::fscanf(file, "%ld", &value) != 1)
            value = -1;
        std::fclose(file);
    }
    return value;
}

}  // namespace

int main()
{
    ts::bench::pin_to_cpu(0);
    ts::bench::watch::ScratchTree tree;
    std::printf("%zu events a run, %d runs a side; inotify limits left as found: "
                "max_queued_events %ld, max_user_watches %ld, max_user_instances %ld\n",
                k_events_per_run, k_rounds, inotify_limit("max_queued_events"),
                inotify_limit("max_user_watches"), inotify_limit("max_user_instances"));
    char name[64];
    for (std::size_t watches : {100u, 1000u, 5000u}) {
        Setup setup = make_queues(tree, watches);
        std::size_t next_library = 0, next_raw = 0;
        auto library = [&](std::size_t events) {
            inotify_fd = setup.library_queues.at(next_library++);
            std::size_t got = 0, mapped = 0;
            while (got < events) {
                char *buffer = nullptr;
                int units = inotify_next_events(1, &buffer);
                if (units <= 0) {
                    std::fprintf(stderr, "inotify_next_events gave %d\n", units);
                    std::exit(1);
                }
                got += walk_records(buffer, static_cast<std::size_t>(units) * 16,
                                    [&](const inotify_event &event) {
                                        const char *path = find_inotify_filename_from_wd(event.wd);
                                        mapped += path != nullptr ? 1 : 0;
                                    });
                std::free(buffer);
            }
            if (mapped != got) {
                std::fprintf(stderr, "mapped %zu of %zu events\n", mapped, got);
                std::exit(1);
            }
            sink = mapped;
        };
        auto raw = [&](std::size_t events) {
            int fd = setup.raw_queues.at(next_raw++);
            alignas(inotify_event) static char buffer[1 << 16];
            std::size_t got = 0, sum = 0;
            while (got < events) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    std::perror("read");
                    std::exit(1);
                }
                got += walk_records(buffer, static_cast<std::size_t>(n),
                                    [&](const inotify_event &event) { sum += event.wd; });
            }
            sink = sum;
        };
        ts::bench::Comparison c = ts::bench::side_by_side(k_events_per_run, k_rounds, library, raw);
        check_mapping(setup);
        std::snprintf(name, sizeof name, "events read and mapped, %zu watches", watches);
        ts::bench::report(name, c, "throughput", watches == 5000 ? ">= 0.5" : "report only");
        std::printf("%-58s library %10.0f events/s   raw %10.0f events/s\n", "", 1e9 / c.library_ns,
                    1e9 / c.raw_ns);
        close_all(setup);
    }
    return 0;
}
