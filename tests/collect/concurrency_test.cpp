// Writers on many threads: every text lands exactly once and whole, in the
// order its thread wrote it, across the files of the rotations.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collect_fixture.h"
#include "test_files.h"

namespace {

constexpr int k_threads = 16;
constexpr int k_texts = 2000;
// Long enough that the run rotates a few dozen times, short enough that the
// rotations (a shell and df each) keep it within seconds.
constexpr std::size_t k_filler = 80;

std::string text_of(int thread, int n)
{
    char head[32];
    std::snprintf(head, sizeof head, "<%02d:%04d:", thread, n);
    return head + std::string(k_filler, static_cast<char>('a' + (thread + n) % 26)) + ">\n";
}

TEST(CollectConcurrency, EveryTextOnceAndWhole)
{
    ts::test::collect::in_private_tmp(
        [](ts::test::Sandbox &) {
            ts::test::collect::start("pkg/mod");
            std::vector<std::thread> writers;
            writers.reserve(k_threads);
            for (int t = 0; t < k_threads; ++t)
                writers.emplace_back([t] {
                    for (int n = 0; n < k_texts; ++n)
                        tech_collect_dump("%s", text_of(t, n).c_str());
                });
            for (std::thread &w : writers)
                w.join();

            const int files = g_tech_exper_collect.file_seq;
            const std::size_t total = k_threads * k_texts * text_of(0, 0).size();
            EXPECT_GE(files, static_cast<int>(total / 100510));
            std::map<std::pair<int, int>, int> seen;
            std::vector<int> next(k_threads, 0);
            int torn = 0;
            for (int f = 1; f <= files; ++f) {
                std::string path = ts::test::collect::numbered_file(f);
                std::string content = ts::test::read_file(path).value_or("");
                EXPECT_LT(content.size(), 100000u + 511u) << path;
                for (std::size_t at = 0; at < content.size();) {
                    std::size_t end = content.find('\n', at);
                    std::string line = content.substr(
                        at, end == std::string::npos ? std::string::npos : end + 1 - at);
                    at = end == std::string::npos ? content.size() : end + 1;
                    int t = -1, n = -1;
                    if (std::sscanf(line.c_str(), "<%2d:%4d:", &t, &n) != 2 || t < 0 ||
                        t >= k_threads || n < 0 || n >= k_texts || line != text_of(t, n)) {
                        ++torn;
                        continue;
                    }
                    ++seen[{t, n}];
                    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order in " << path;
                    next[t] = n + 1;
                }
            }
            EXPECT_EQ(torn, 0);
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_texts));
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(),
                                    [](const auto &entry) { return entry.second == 1; }));
        },
        64 * ts::test::collect::k_mib, 120);
}

// Processes under one temporary root, each with a module of its own: their
// space checks run at the same moments, and none may read another's df
// output or lose it to another's removal, so while space is plentiful no
// text is dropped. Texts of 500 bytes make each process rotate a few dozen
// times.
TEST(CollectConcurrency, ProcessesSharingARootDropNoText)
{
    constexpr int k_processes = 16;
    constexpr std::size_t k_long = 500;
    ts::test::collect::in_private_tmp(
        [](ts::test::Sandbox &) {
            std::vector<pid_t> writers;
            for (int p = 0; p < k_processes; ++p) {
                pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ts::test::collect::start("pkg/mod" + std::to_string(p));
                    const std::string text(k_long - 1, 'x');
                    for (int n = 0; n < k_texts; ++n)
                        tech_collect_dump("%s\n", text.c_str());
                    ::_exit(g_tech_exper_collect.init_flag ? 0 : 1);
                }
                writers.push_back(pid);
            }
            for (pid_t pid : writers) {
                int status = -1;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            int dropped = 0;
            for (int p = 0; p < k_processes; ++p) {
                const std::string dir = "/tmp/exper_collect/" + ts::test::collect::today() +
                                        "/pkg/mod" + std::to_string(p);
                std::size_t bytes = 0;
                for (const auto &entry : std::filesystem::directory_iterator(dir))
                    bytes += entry.file_size();
                dropped += k_texts - static_cast<int>(bytes / k_long);
                EXPECT_EQ(bytes % k_long, 0u) << dir;
            }
            std::printf("figure: %d of %d texts dropped\n", dropped, k_processes * k_texts);
            EXPECT_EQ(dropped, 0) << "of " << k_processes * k_texts << " texts";
            EXPECT_TRUE(ts::test::collect::scratch_files().empty());
        },
        64 * ts::test::collect::k_mib, 120);
}

}  // namespace
