// tech_collect_dump of a 100-byte text against the raw open, fstat, write
// and close of the same bytes into the same directory: first between
// rotations, with the system calls of one text counted (syscall_count.h),
// then over a run of 10 MB that rotates every 100000 bytes.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_collection.h"
#include "side_by_side.h"
#include "syscall_count.h"

namespace {

const std::string k_text = std::string(99, 'b') + "\n";

// One text the raw way; the size is taken as the collection takes it.
long long raw_append(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    struct stat st {};
    ::fstat(fd, &st);
    (void)!::write(fd, k_text.data(), k_text.size());
    ::close(fd);
    return st.st_size + static_cast<long long>(k_text.size());
}

}  // namespace

int main()
{
    ts::bench::collect::Collection collection;
    if (!collection.ready())
        return 1;
    const std::string current = collection.numbered_file(1);
    const std::string raw_file = collection.module_dir() + "/raw.txt";

    // 900 texts stay below the rotation limit; each run starts the file anew.
    auto library = [&](std::size_t n) {
        ::truncate(current.c_str(), 0);
        for (std::size_t i = 0; i < n; ++i)
            tech_collect_dump("%s", k_text.c_str());
    };
    auto raw = [&](std::size_t n) {
        ::truncate(raw_file.c_str(), 0);
        for (std::size_t i = 0; i < n; ++i)
            raw_append(raw_file);
    };
    ts::bench::Comparison steady = ts::bench::side_by_side(900, 15, library, raw);
    ts::bench::report("tech_collect_dump 100 B, between rotations", steady, "time", "<= 1.15");
    // The counted run's one truncate is spread over its 900 texts.
    ts::bench::report_syscalls("collection text, library",
                               ts::bench::count_syscalls(900, 900, library));
    ts::bench::report_syscalls("collection text, raw", ts::bench::count_syscalls(900, 900, raw));

    // 100000 texts of 100 bytes: 10 MB, a rotation every 1000 texts. The raw
    // side moves to its next file at the same size, without a space check.
    ts::bench::Comparison rotating = ts::bench::side_by_side(
        100000, 3,
        [&](std::size_t n) {
            collection.restart_numbering();
            for (std::size_t i = 0; i < n; ++i)
                tech_collect_dump("%s", k_text.c_str());
        },
        [&](std::size_t n) {
            int number = 1;
            for (std::size_t i = 0; i < n; ++i)
                if (raw_append(collection.module_dir() + "/raw" + std::to_string(number) +
                               ".txt") >= 100000)
                    ++number;
            for (int k = 1; k <= number; ++k)
                std::filesystem::remove(collection.module_dir() + "/raw" + std::to_string(k) +
                                        ".txt");
        });
    ts::bench::report("tech_collect_dump 100 B, 10 MB with rotations", rotating, "time",
                      "a figure to watch: each rotation runs a shell and df");
    std::printf("rotations per 10 MB run: %d\n", g_tech_exper_collect.file_seq);
    return 0;
}
