// The event reader: real events back to paths, waits and time-outs, and
// every way a read can fail.
#include <gtest/gtest.h>
#include <techsupport/fsui.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "fault_injection.h"
#include "sandbox.h"
#include "watch_fixture.h"

namespace {

using ts::test::watch::Captured;
using ts::test::watch::Event;
using ts::test::watch::parse_events;
using ts::test::watch::Tree;

class EventReader : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(inotify_initialize(), 0); }

    // A watched file that has one event pending.
    void make_pending_event()
    {
        // The file is laid before the watch is set, so the chmod is the one event that waits to be
        // read.
        std::string file = tree.file("f");
        ASSERT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }

    Tree tree;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(EventReader, EventsMapBackToTheirPaths)
{
    tree.dir("d/a/b");
    std::string d = tree.at("d");
    ASSERT_EQ(inotify_watch_recursively_with_exclude(d.c_str(), IN_CREATE | IN_MOVED_TO, nullptr),
              0);
    tree.file("d/top");
    tree.file("d/a/b/deep");
    tree.dir("d/a/sub");
    ASSERT_EQ(::rename(tree.at("d/top").c_str(), tree.at("d/a/moved").c_str()), 0);

    std::set<std::string> seen;
    for (const Event &event : ts::test::watch::drain_events()) {
        const char *dir = find_inotify_filename_from_wd(event.wd);
        ASSERT_NE(dir, nullptr) << "event of an unlisted watch " << event.wd;
        seen.insert(std::string(dir) + event.name +
                    ((event.mask & IN_MOVED_TO) != 0 ? " moved" : ""));
    }
    EXPECT_EQ(seen, (std::set<std::string>{d + "/top", d + "/a/b/deep", d + "/a/sub",
                                           d + "/a/moved moved"}));
}

// A watch on the file itself gives events without a name, so each is a bare 16-byte header: 3 x 16
// = 48 bytes, returned as 3. All three are queued before the call, and their masks differ, so the
// kernel does not merge them.
TEST_F(EventReader, ThreeNamelessEventsFill48Bytes)
{
    std::string file = tree.file("f");
    ASSERT_EQ(inotify_watch_file(file.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0);
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "y", 1), 1);
    ASSERT_EQ(::close(fd), 0);

    char *buffer = nullptr;
    int units = inotify_next_events(5, &buffer);
    ASSERT_EQ(units, 3);
    ASSERT_NE(buffer, nullptr);
    std::vector<Event> events = parse_events(buffer, units);
    std::free(buffer);
    ASSERT_EQ(events.size(), 3u);
    unsigned masks[] = {IN_OPEN, IN_MODIFY, IN_CLOSE_WRITE};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].mask, masks[i]);
        EXPECT_EQ(events[i].name, "");
        EXPECT_STREQ(find_inotify_filename_from_wd(events[i].wd), file.c_str());
    }
}

// A time-out returns -1 just as a failure does; the error of 0 tells them apart. The bounds allow
// for timer rounding below 2 s and for a slow machine above it.
TEST_F(EventReader, TimesOutWithoutAnError)
{
    char *buffer = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(inotify_next_events(2, &buffer), -1);
    double waited = seconds_since(start);
    EXPECT_EQ(get_inotify_error(), 0);
    EXPECT_EQ(buffer, nullptr) << "nothing is stored on a time-out";
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 30.0);
}

// Zero and negative time-outs must outlast a 300 ms delay instead of returning at once. For the
// third case, 4294968 x 1000 exceeds 2^32 by 704, so a wrapped wait would end at 704 ms, well
// before the event at 1200 ms.
TEST_F(EventReader, WaitsUntilAnEventComes)
{
    struct Case {
        int timeout;
        int delay_ms;
    };
    // 4294968 seconds in milliseconds overflows an int to about 0.7 s: the
    // wait must not end before the event.
    const Case cases[] = {{0, 300}, {-5, 300}, {4294968, 1200}, {INT32_MAX, 300}};
    std::string file = tree.file("f");
    ASSERT_EQ(inotify_watch_file(file.c_str(), IN_ATTRIB), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeout));
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            // The mode is already 0600 from the second case on, but a chmod that changes nothing
            // still raises IN_ATTRIB.
            EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        });
        char *buffer = nullptr;
        EXPECT_EQ(inotify_next_events(c.timeout, &buffer), 1);
        EXPECT_EQ(get_inotify_error(), 0);
        later.join();
        std::free(buffer);
    }
}

TEST_F(EventReader, NoPlaceForTheBuffer)
{
    EXPECT_EQ(inotify_next_events(1, nullptr), -1);
    EXPECT_EQ(get_inotify_error(), EINVAL);
}

TEST_F(EventReader, EpollCannotBeCreated)
{
    ts::test::run_in_child([] {
        // Lower the descriptor limit to the lowest free descriptor.
        Captured err(STDERR_FILENO);
        int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit limit{static_cast<rlim_t>(lowest), before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        char *buffer = nullptr;
        int result = inotify_next_events(1, &buffer);
        int error = get_inotify_error();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err.text(), "epoll fd create fail.\n");
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(buffer, nullptr);
    });
}

// A regular file cannot be polled, so epoll_ctl refuses it with EPERM. Putting it in inotify_fd
// makes the reader wait on it in place of the real inotify descriptor.
TEST_F(EventReader, DescriptorThatEpollRefuses)
{
    std::string file = tree.file("plain");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    inotify_fd = fd;
    char *buffer = nullptr;
    Captured err(STDERR_FILENO);
    EXPECT_EQ(inotify_next_events(1, &buffer), -1);
    EXPECT_EQ(err.text(), "epoll add ctl fail, fd " + std::to_string(fd) + ".\n");
    EXPECT_EQ(get_inotify_error(), EPERM);
    ::close(fd);
}

// Does nothing, but must be installed: the default action of SIGALRM would end the process instead
// of interrupting the wait.
void on_alarm(int) {}

TEST_F(EventReader, InterruptedWaitIsReported)
{
    ts::test::run_in_child([] {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
        itimerval once{};
        once.it_value.tv_usec = 200 * 1000;
        ASSERT_EQ(::setitimer(ITIMER_REAL, &once, nullptr), 0);
        char *buffer = nullptr;
        Captured err(STDERR_FILENO);
        EXPECT_EQ(inotify_next_events(10, &buffer), -1);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(get_inotify_error(), EINTR);
    });
}

// The eventfd's count of 1 makes it readable at once, so the wait succeeds and the step that fails
// is asking for the number of pending bytes.
TEST_F(EventReader, PendingCountCannotBeAsked)
{
    // Readable, but with no byte count to tell.
    int fd = ::eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    inotify_fd = fd;
    char *buffer = nullptr;
    EXPECT_EQ(inotify_next_events(1, &buffer), -1);
    EXPECT_EQ(get_inotify_error(), ENOTTY);
    EXPECT_EQ(buffer, nullptr);
    ::close(fd);
}

TEST_F(EventReader, NoMemoryForTheBuffer)
{
    if (!ts::test::fault::allocation_faults_available())
        GTEST_SKIP() << "allocations cannot be made to fail under the address sanitizer";
    make_pending_event();
    char *buffer = reinterpret_cast<char *>(&buffer);
    ts::test::fault::fail_nth_allocation(1);
    EXPECT_EQ(inotify_next_events(1, &buffer), -1);
    ts::test::fault::reset_allocation_faults();
    EXPECT_EQ(get_inotify_error(), ENOMEM);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(EventReader, ReadThatFailsOrFindsNothing)
{
    struct Case {
        const char *name;
        ssize_t result;
        int error;
        const char *message;
    };
    const Case cases[] = {
        {"read fails", -1, EIO, ""},
        {"end of file", 0, 0,
         "Inotify reported end-of-file.  Possibly too many events occurred at once.\n"},
    };
    make_pending_event();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *buffer = nullptr;
        ts::test::fault::arm_read(inotify_fd, c.result, c.error);
        Captured err(STDERR_FILENO);
        EXPECT_EQ(inotify_next_events(1, &buffer), -1);
        EXPECT_EQ(err.text(), c.message);
        EXPECT_EQ(get_inotify_error(), c.error);
        EXPECT_NE(buffer, nullptr) << "the buffer is the caller's to free";
        std::free(buffer);
    }
    // The event is still there for the next read.
    char *buffer = nullptr;
    EXPECT_EQ(inotify_next_events(1, &buffer), 1);
    std::free(buffer);
}

}  // namespace
