#include "bundle/bundle_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/unique_fd.h"
#include "test_files.h"

namespace {

using ts::unique_fd;
using ts::svc::BufferedFile;
using ts::svc::BundleWriter;

unique_fd create(const std::string &path)
{
    return unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// Messages of every size the service meets, and a few larger than the
// buffer, interleaved over three files: each file holds exactly what was
// appended to it, in order, once the writer has gone.
TEST(BufferedFile, HoldsWhatWasAppendedInOrderAcrossBuffersAndFiles)
{
    ts::test::TempDir tmp;
    std::vector<std::string> expected(3);
    {
        BundleWriter writer;
        std::vector<BufferedFile> files;
        for (int f = 0; f < 3; ++f) {
            std::string path = tmp / ("out" + std::to_string(f));
            files.emplace_back(create(path), path, writer);
        }
        const std::size_t sizes[] = {1, 100, 4096, 4095, 65536, 70000, 17, 8192};
        for (int round = 0; round < 200; ++round)
            for (int f = 0; f < 3; ++f) {
                std::string text(sizes[(round + f) % 8], static_cast<char>('a' + (round + f) % 26));
                text.front() = static_cast<char>('0' + f);
                files[f].append(text);
                expected[f] += text;
            }
        for (BufferedFile &file : files)
            file.close();
        EXPECT_EQ(writer.failure(), "");
        EXPECT_FALSE(writer.failed());
    }
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(ts::test::read_file(tmp / ("out" + std::to_string(f))), expected[f])
            << "file " << f;
}

// A write that fails is the writer's first failure, named after its file;
// that file takes nothing more, though the descriptor could take bytes
// again (it never holds a gap), and other files are still written.
TEST(BufferedFile, AFailedWriteIsKeptAndItsFileTakesNoLaterBytes)
{
    ts::test::TempDir tmp;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);
    const std::string filler(4096, 'f');
    while (::write(write_end.get(), filler.data(), filler.size()) > 0) {
    }
    BundleWriter writer;
    BufferedFile full(std::move(write_end), "the full pipe", writer);
    full.append(std::string(70000, 'x'));  // past the buffer: queued at once
    writer.wait_idle();
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.failure().rfind("write the full pipe", 0), 0u) << writer.failure();

    char buf[65536];
    while (::read(read_end.get(), buf, sizeof buf) > 0) {
    }
    full.append(std::string(70000, 'y'));
    full.close();
    std::string other_path = tmp / "other";
    BufferedFile other(create(other_path), other_path, writer);
    other.append("still written");
    other.close();
    BufferedFile read_only(unique_fd(::open(other_path.c_str(), O_RDONLY | O_CLOEXEC)), "read-only",
                           writer);
    read_only.append("fails too");
    read_only.close();
    writer.wait_idle();

    EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 0) << "bytes after the failure";
    EXPECT_EQ(ts::test::read_file(other_path), "still written");
    EXPECT_EQ(writer.failure().rfind("write the full pipe", 0), 0u) << writer.failure();
}

// What waits to be written stays within the bound: while the writer is
// held up, queuing stops at the bound, and goes on once the writer does.
TEST(BundleWriter, QueuingWaitsWhileTheBoundIsReached)
{
    BundleWriter writer;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    writer.run([released] { released.wait(); });

    constexpr std::size_t kItem = 1 << 20;
    constexpr int kItems = 20;
    std::atomic<int> queued{0};
    std::thread loop([&] {
        for (int i = 0; i < kItems; ++i) {
            writer.run([] {}, kItem);
            ++queued;
        }
    });
    const int fit = static_cast<int>(BundleWriter::kMaxQueued / kItem);
    for (int i = 0; i < 1000 && queued < fit; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queued, fit);
    release.set_value();
    loop.join();
    EXPECT_EQ(queued, kItems);
}

}  // namespace
