/*
 * Moves file writes from the calling thread to a single writer thread. BufferedFile gathers small
 * pieces and passes full buffers to BundleWriter::run(), which starts the thread on first use and
 * makes the caller wait while too much is queued; serve() does the work one item at a time, in
 * order. Both sides share the queue, its byte count and the busy flag under mutex_. An error in
 * the work is kept for failure(), not thrown to the caller, so wait_idle() has to come first to
 * learn how everything queued ended.
 */
#include "bundle/bundle_writer.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "bundle/bundle.h"
#include "kit/throwing_io.h"

namespace ts::svc {
namespace {

// The signals the service takes through its signalfd stay blocked in every
// thread it starts, and the writer takes none of its own.
class AllSignalsBlocked {
public:
    // A thread inherits the mask of the one that starts it, so this has to last only while the
    // std::thread is constructed.
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked &) = delete;
    AllSignalsBlocked &operator=(const AllSignalsBlocked &) = delete;

private:
    sigset_t saved_{};
};

}  // namespace

// What is queued is still written: serve() returns only when stop_ is set and the queue is empty.
BundleWriter::~BundleWriter()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BundleWriter::run(std::function<void()> work, std::size_t bytes)
{
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        AllSignalsBlocked blocked;
        thread_ = std::thread(&BundleWriter::serve, this);
    }
    // An item larger than kMaxQueued passes once nothing is queued; without the first test it
    // would wait for ever.
    progressed_.wait(lock,
                     [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kMaxQueued; });
    items_.push_back({std::move(work), bytes});
    queued_bytes_ += bytes;
    queued_.notify_one();
}

void BundleWriter::wait_idle()
{
    std::unique_lock lock(mutex_);
    progressed_.wait(lock, [this] { return items_.empty() && !busy_; });
}

std::string BundleWriter::failure()
{
    std::lock_guard lock(mutex_);
    return failure_;
}

void BundleWriter::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stop_ || !items_.empty(); });
        if (items_.empty())
            return;
        Item item = std::move(items_.front());
        items_.pop_front();
        busy_ = true;
        lock.unlock();
        std::string failed;
        try {
            item.work();
        } catch (const std::exception &e) {
            failed = e.what();
        }
        // What the work held goes before the loop may queue more.
        item.work = nullptr;
        lock.lock();
        busy_ = false;
        // Taken off only after the work is done, so a write in progress still counts against
        // kMaxQueued.
        queued_bytes_ -= item.bytes;
        if (failure_.empty() && !failed.empty()) {
            failure_ = failed;
            failed_.store(true, std::memory_order_release);
        }
        progressed_.notify_all();
    }
}

BufferedFile::BufferedFile(unique_fd fd, std::string what, BundleWriter &writer)
    : target_(std::make_shared<Target>(Target{std::move(fd), std::move(what)})), writer_(&writer)
{
    buf_.reserve(kBuffer);
}

void BufferedFile::append(std::string_view data)
{
    if (!buf_.empty() && buf_.size() + data.size() > kBuffer)
        queue(target_, false);
    buf_.append(data);
    if (buf_.size() >= kBuffer)
        queue(target_, false);
}

void BufferedFile::close()
{
    if (!target_)
        return;
    std::shared_ptr<Target> target = std::move(target_);
    queue(target, true);
}

// The queued work shares ownership of the target, so the BufferedFile may be gone before its last
// write runs.
void BufferedFile::queue(const std::shared_ptr<Target> &target, bool last)
{
    std::size_t bytes = buf_.size();
    std::string data = std::move(buf_);
    buf_ = std::string();
    if (!last)
        buf_.reserve(kBuffer);
    writer_->run([target, data = std::move(data), last] { target->write(data, last); }, bytes);
}

// When a write throws, failed stays set and later pieces are dropped, so the file never continues
// after a gap; the last piece still closes it.
void BufferedFile::Target::write(std::string_view data, bool last)
{
    // Closed however the write ends.
    unique_fd closing = last ? std::move(fd) : unique_fd();
    int out = last ? closing.get() : fd.get();
    if (!failed && !data.empty()) {
        failed = true;  // until the write has gone through
        write_fully_or_throw(out, data, what);
        failed = false;
    }
    if (last && ::close(closing.release()) != 0 && !failed)
        throw std::system_error(errno, std::generic_category(), "close " + what);
}

}  // namespace ts::svc
