// The stand-in event loop does what the client library relies on: each
// insert runs its handler once, on the loop's thread, with the record's
// master set and its queued bit cleared just before the handler runs.
#include <gtest/gtest.h>

#include <kxplatform/kx_thread.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Reads the monotonic clock, so a change of the system's date cannot distort the differences the
// tests take. Only differences mean anything: 2 s and 500000000 ns give 2.5.
double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What a handler saw when it ran.
struct Seen {
    int runs = 0;
    kx_thread_master *master = nullptr;
    // Starts with all bits set, so a check that the queued bit is clear fails if the handler never
    // ran.
    unsigned char flag = 0xff;
    double at = 0;
    // Several Seen objects may point at one vector to log the order among them; null means the run
    // is not logged.
    std::vector<int> *order = nullptr;
    int id = 0;
};

// Copies the record's state while the handler is running, since the tests could not tell
// afterwards what it was at that moment. The insert's arg must point to a Seen that outlives the
// run.
int record_run(kx_thread *t)
{
    auto *seen = static_cast<Seen *>(t->arg);
    ++seen->runs;
    seen->master = t->master;
    seen->flag = t->flag;
    seen->at = now_s();
    if (seen->order != nullptr)
        seen->order->push_back(seen->id);
    return 0;
}

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = kx_thread_master_create();
        ASSERT_NE(master, nullptr);
    }
    // Also runs when SetUp's assertion failed; master is then null, which kx_thread_master_free
    // accepts.
    void TearDown() override { kx_thread_master_free(master); }

    // Runs the loop until pred holds or seconds pass.
    template <typename Pred>
    void run_until(Pred pred, double seconds)
    {
        // Waiting in slices of 50 ms lets pred and the deadline be checked again between rounds. A
        // failed assertion here leaves only this function, and running out of time is not
        // reported, so the caller must check its condition afterwards.
        double deadline = now_s() + seconds;
        while (!pred() && now_s() < deadline)
            ASSERT_GE(kx_thread_run_once(master, 50), 0);
    }

    kx_thread_master *master = nullptr;
    // A record left queued at the end of a test must outlive TearDown,
    // which frees the loop and clears the record's flag.
    kx_thread queued{};
};

TEST_F(EventLoop, EventRunsOnceWithMasterSetAndQueuedBitCleared)
{
    kx_thread t{};
    Seen seen;
    ASSERT_EQ(kx_thread_insert_event(master, &t, record_run, &seen, 7, 0), 0);
    EXPECT_TRUE(t.flag & KX_THREAD_FLAG_QUEUED) << "queued records carry the bit";
    EXPECT_EQ(t.u.val, 7);
    EXPECT_EQ(kx_thread_insert_event(master, &t, record_run, &seen, 0, 0), -1)
        << "a queued record cannot be queued twice";

    // With a timeout of 0 the round does not wait, so the event has to be due as soon as it is
    // inserted.
    EXPECT_EQ(kx_thread_run_once(master, 0), 1);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.master, master);
    EXPECT_EQ(seen.flag & KX_THREAD_FLAG_QUEUED, 0);
    EXPECT_EQ(kx_thread_run_once(master, 0), 0) << "an event runs once";
    EXPECT_EQ(seen.runs, 1);
}

// Queues its own record again on runs 1 and 2 and stops at run 3. The insert can succeed only
// because the queued bit is already clear when the handler starts; a record still marked as queued
// would be refused.
int requeue_event(kx_thread *t)
{
    auto *seen = static_cast<Seen *>(t->arg);
    ++seen->runs;
    if (seen->runs < 3) {
        EXPECT_EQ(kx_thread_insert_event(t->master, t, requeue_event, seen, 0, 0), 0);
    }
    return 0;
}

TEST_F(EventLoop, HandlerMayQueueItsOwnRecordForTheNextRound)
{
    kx_thread t{};
    Seen seen;
    ASSERT_EQ(kx_thread_insert_event(master, &t, requeue_event, &seen, 0, 0), 0);
    EXPECT_EQ(kx_thread_run_once(master, 0), 1) << "a requeued event waits for the next round";
    EXPECT_EQ(kx_thread_run_once(master, 0), 1);
    EXPECT_EQ(kx_thread_run_once(master, 0), 1);
    EXPECT_EQ(kx_thread_run_once(master, 0), 0);
    EXPECT_EQ(seen.runs, 3);
}

TEST_F(EventLoop, ReadRunsWhenDataOrEndOfStreamArrives)
{
    // Each pass has its own socket pair, record and Seen, so the count of one run holds for both
    // cases.
    for (bool close_instead : {false, true}) {
        SCOPED_TRACE(close_instead ? "end of stream" : "data");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        kx_thread t{};
        Seen seen;
        ASSERT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, sv[0], 0), 0);
        EXPECT_EQ(t.u.fd, sv[0]);
        EXPECT_EQ(kx_thread_run_once(master, 20), 0) << "nothing to read yet";
        if (close_instead)
            close(sv[1]);
        else
            ASSERT_EQ(write(sv[1], "x", 1), 1);
        EXPECT_EQ(kx_thread_run_once(master, 1000), 1);
        EXPECT_EQ(seen.runs, 1);
        EXPECT_EQ(seen.flag & KX_THREAD_FLAG_QUEUED, 0);
        EXPECT_EQ(kx_thread_run_once(master, 20), 0) << "a read watch fires once";

        // The same descriptor can be watched again after the handler ran.
        ASSERT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, sv[0], 0), 0);
        // record_run never reads the descriptor, so the byte, or the end of the stream, is still
        // there and the new watch fires without another write.
        EXPECT_EQ(kx_thread_run_once(master, 1000), 1) << "still readable";
        close(sv[0]);
        if (!close_instead)
            close(sv[1]);
    }
}

// The first socket's byte is left unread and both its ends are closed, so anything the loop still
// kept for that number would show up as a wrong result on the second socket.
TEST_F(EventLoop, DescriptorNumberReusedAfterAWatchFiredIsWatchedAfresh)
{
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    kx_thread t{};
    Seen seen;
    ASSERT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, first[0], 0), 0);
    ASSERT_EQ(write(first[1], "x", 1), 1);
    ASSERT_EQ(kx_thread_run_once(master, 1000), 1);
    const int number = first[0];
    close(first[0]);
    close(first[1]);

    // The kernel forgot the closed descriptor's watch; the same number now
    // names another socket, which must be watched on its own terms.
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    // If the first pair was 5 and 6, the second gets 5 and 6 again. This holds only while nothing
    // else opens or closes a descriptor in between, and the rest of the test depends on it.
    ASSERT_EQ(second[0], number) << "the lowest free number is reused";
    ASSERT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, second[0], 0), 0);
    EXPECT_EQ(kx_thread_run_once(master, 20), 0) << "nothing to read on the new socket";
    ASSERT_EQ(write(second[1], "y", 1), 1);
    EXPECT_EQ(kx_thread_run_once(master, 1000), 1);
    EXPECT_EQ(seen.runs, 2);
    close(second[0]);
    close(second[1]);
}

TEST_F(EventLoop, TimersRunAfterTheirSecondsInDueOrder)
{
    std::vector<int> order;
    kx_thread later{}, sooner{}, now{};
    // The ids equal the delays in seconds, and the timers are inserted longest first, so running
    // them in insertion order would give 2, 1, 0 and fail.
    Seen s_later{.order = &order, .id = 2};
    Seen s_sooner{.order = &order, .id = 1};
    Seen s_now{.order = &order, .id = 0};
    // Taken before the inserts, so no timer can be due earlier than its delay counted from here.
    // The upper bounds leave half a second for a busy machine.
    double start = now_s();
    ASSERT_EQ(kx_thread_insert_timer(master, &later, record_run, &s_later, 2, 0), 0);
    ASSERT_EQ(kx_thread_insert_timer(master, &sooner, record_run, &s_sooner, 1, 0), 0);
    ASSERT_EQ(kx_thread_insert_timer(master, &now, record_run, &s_now, 0, 0), 0);
    run_until([&] { return order.size() == 3; }, 5);
    ASSERT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(s_sooner.at - start, 1.0);
    EXPECT_LT(s_sooner.at - start, 1.5);
    EXPECT_GE(s_later.at - start, 2.0);
    EXPECT_LT(s_later.at - start, 2.5);
    EXPECT_EQ(s_later.master, master);
}

TEST_F(EventLoop, RunOnceWaitsNoLongerThanItsTimeout)
{
    Seen seen;
    // Uses the fixture's record because the timer is still queued when the test ends; a local one
    // would be gone before TearDown frees the loop.
    ASSERT_EQ(kx_thread_insert_timer(master, &queued, record_run, &seen, 30, 0), 0);
    double start = now_s();
    EXPECT_EQ(kx_thread_run_once(master, 100), 0);
    double waited = now_s() - start;
    // Slightly below the 100 ms asked for, to tolerate rounding in the wait.
    EXPECT_GE(waited, 0.09);
    EXPECT_LT(waited, 1.0);
}

TEST_F(EventLoop, StopFromAnotherThreadEndsRun)
{
    kx_thread t{};
    Seen seen;
    ASSERT_EQ(kx_thread_insert_event(master, &t, record_run, &seen, 0, 0), 0);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kx_thread_master_stop(master);
    });
    double start = now_s();
    EXPECT_EQ(kx_thread_run(master), 0);
    // The thread must be joined before it goes out of scope, or the program terminates, and before
    // TearDown frees the loop it uses.
    stopper.join();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_LT(now_s() - start, 2.0);
}

TEST_F(EventLoop, RefusesBadArguments)
{
    kx_thread t{};
    Seen seen;
    EXPECT_EQ(kx_thread_insert_event(nullptr, &t, record_run, &seen, 0, 0), -1);
    EXPECT_EQ(kx_thread_insert_event(master, nullptr, record_run, &seen, 0, 0), -1);
    EXPECT_EQ(kx_thread_insert_event(master, &t, nullptr, &seen, 0, 0), -1);
    EXPECT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, -1, 0), -1);
    // Gives a number that is in range but no longer open, unlike the -1 above.
    int fd = dup(0);
    close(fd);
    EXPECT_EQ(kx_thread_insert_read(master, &t, record_run, &seen, fd, 0), -1) << "closed fd";
    EXPECT_EQ(kx_thread_insert_timer(master, &t, record_run, &seen, -1, 0), -1);
    EXPECT_EQ(t.flag & KX_THREAD_FLAG_QUEUED, 0) << "a refused insert queues nothing";
    EXPECT_EQ(kx_thread_run_once(nullptr, 0), -1);
    EXPECT_EQ(kx_thread_run(nullptr), -1);
    // These two return nothing to compare; the test only shows that they survive a null loop.
    kx_thread_master_stop(nullptr);
    kx_thread_master_free(nullptr);
    EXPECT_EQ(kx_thread_run_once(master, 0), 0);
    EXPECT_EQ(seen.runs, 0);
}

// Does not use the fixture, whose TearDown would free the loop a second time.
TEST(EventLoopLifetime, FreeingTheLoopReleasesQueuedRecords)
{
    kx_thread_master *master = kx_thread_master_create();
    ASSERT_NE(master, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    kx_thread event{}, timer{}, read{};
    Seen seen;
    ASSERT_EQ(kx_thread_insert_event(master, &event, record_run, &seen, 0, 0), 0);
    ASSERT_EQ(kx_thread_insert_timer(master, &timer, record_run, &seen, 60, 0), 0);
    ASSERT_EQ(kx_thread_insert_read(master, &read, record_run, &seen, sv[0], 0), 0);
    kx_thread_master_free(master);
    // The records belong to the caller, so they can still be read once the loop is gone.
    for (const kx_thread *t : {&event, &timer, &read})
        EXPECT_EQ(t->flag & KX_THREAD_FLAG_QUEUED, 0);
    EXPECT_EQ(seen.runs, 0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
