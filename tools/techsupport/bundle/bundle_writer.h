// The file work of a collection, on a thread of its own: the modules'
// output written to the bundle and their detail directories taken back.
// The service's loop only reads: a module whose socket is full waits at
// most a second for the service to read it before its text is lost, and a
// file system may take longer than that for a write, a copy or a burst of
// either under load.
//
// Work runs in the order it was queued. What waits to be written is
// bounded: past kMaxQueued bytes, queuing waits for the writer, as a write
// of the loop's own would. The first failure is kept for the loop to act
// on; a file whose write failed takes no further bytes, so that it never
// holds a gap.
//
// Queuing, waiting and failure() are the loop's; the work runs on the
// writer's thread, started with the first work and stopped (once all of it
// has run) when the writer goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/unique_fd.h"

namespace ts::svc {

class BundleWriter {
public:
    static constexpr std::size_t kMaxQueued = 8 << 20;

    BundleWriter() = default;
    ~BundleWriter();
    BundleWriter(const BundleWriter &) = delete;
    BundleWriter &operator=(const BundleWriter &) = delete;

    // Runs work on the writer's thread; bytes is what it holds in memory
    // until then. Work that throws std::system_error is a failure.
    void run(std::function<void()> work, std::size_t bytes = 0);
    // Returns once everything queued has run.
    void wait_idle();
    // The first failure, as its text; empty while there is none.
    std::string failure();
    // Whether there is one: cheap enough to ask before every write.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    struct Item {
        std::function<void()> work;
        std::size_t bytes;
    };
    void serve();

    std::mutex mutex_;
    std::condition_variable queued_, progressed_;
    std::deque<Item> items_;
    std::size_t queued_bytes_ = 0;
    bool busy_ = false;  // an item is running
    bool stop_ = false;  // the writer is going
    std::string failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;  // started with the first item
};

// Text written to a file of the bundle through a buffer, so that thousands
// of small output messages cost few system calls, and by the writer, so
// that they cost the loop no wait.
class BufferedFile {
public:
    BufferedFile() = default;
    BufferedFile(unique_fd fd, std::string what, BundleWriter &writer);
    void append(std::string_view data);
    // Queues what is buffered and the closing of the file.
    void close();
    bool is_open() const { return target_ != nullptr; }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    struct Target {
        unique_fd fd;
        std::string what;
        bool failed = false;  // only the writer's thread looks at it
        // On the writer's thread: data, then the closing of the file.
        void write(std::string_view data, bool last);
    };
    void queue(const std::shared_ptr<Target> &target, bool last);

    std::shared_ptr<Target> target_;
    BundleWriter *writer_ = nullptr;
    std::string buf_;
};

}  // namespace ts::svc
