// The client's private state where the public interface cannot show it: the
// task record's queued bit, the tech directory, the current event after a
// broken body, and the line reader of the reserve file.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/client_state.h"
#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"

namespace {

using ts_client_test::deliver;
using ts_client_test::ModuleHarness;
using ts_client_test::register_and_connect;
using ts_test::ServicePeer;

// While the record is queued nothing may be inserted: registration counts
// the start as done and queues nothing.
TEST(ClientState, QueuedRecordMakesRegistrationQueueNothing)
{
    ts_test::run_in_sandbox([](ts_test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ts::client::g_tech_mdl_proc_thread.flag |= KX_THREAD_FLAG_QUEUED;
        EXPECT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0);
        EXPECT_FALSE(peer.wait_until([&] { return peer.module_connections() > 0; }, 300));
        // The same bit stops a reconnection from being queued twice.
        EXPECT_EQ(ts::client::schedule_reconnect(module.master(), "test", 1), 0);
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0);
    });
}

TEST(ClientState, DetailBodyFillsTheTechDirectoryUpTo511Bytes)
{
    ts_test::run_in_sandbox([](ts_test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        std::string body = "/data/" + std::string(594, 'd');
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL, body));
        EXPECT_EQ(ModuleHarness::seen().back().body, body) << "the callback gets all 600";
        EXPECT_EQ(std::string(ts::client::g_tech_root_dir), body.substr(0, 511));
        EXPECT_EQ(ts::client::g_tech_mini_space_size, 1024u) << "from the directory kept";
    });
}

TEST(ClientState, OtherEventsLeaveTheTechDirectoryAndEveryBodyBecomesCurrentFirst)
{
    ts_test::run_in_sandbox([](ts_test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL, "/srv/tech"));
        ASSERT_TRUE(deliver(module, peer, TECH_E_BASIC, "/srv/other"));
        EXPECT_STREQ(ts::client::g_tech_root_dir, "/srv/tech");
        EXPECT_EQ(ts::client::g_tech_mdl_msgflag, TECH_E_BASIC);
        // A detail event without a body leaves no tech directory.
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL));
        EXPECT_STREQ(ts::client::g_tech_root_dir, "");

        // A message whose body breaks off still replaces the current event.
        std::string header(8, '\0');
        std::int32_t type = TECH_E_MATCH_IP, len = 10;
        std::memcpy(header.data(), &type, 4);
        std::memcpy(header.data() + 4, &len, 4);
        ASSERT_TRUE(peer.send_raw(header + "1.2"));
        peer.close_module();
        ASSERT_TRUE(module.run_until([&] { return ts::client::g_tech_mdl_sockfd == -1; }));
        EXPECT_EQ(ts::client::g_tech_mdl_msgflag, TECH_E_MATCH_IP);
        EXPECT_EQ(ModuleHarness::seen().size(), 3u);
    });
}

TEST(ClientState, ReadLineStopsAtLineFeedNulOrTheBuffer)
{
    struct Case {
        std::string content;
        std::size_t buflen;
        std::vector<std::string> reads;  // what each call returns, until 0
    } cases[] = {
        {"ab\ncd", 64, {"ab\n", "cd"}},
        {"abcdef\n", 4, {"abcd", "ef\n"}},
        {std::string("x\0y", 3), 64, {std::string("x\0", 2), "y"}},
        {"", 64, {}},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(::write(fds[1], c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        for (const std::string &expected : c.reads) {
            char buf[65];
            std::memset(buf, 'z', sizeof buf);
            int n = ts::client::tech_module_read_line(fds[0], buf, c.buflen);
            ASSERT_EQ(n, static_cast<int>(expected.size())) << c.content;
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected);
            EXPECT_EQ(buf[c.buflen], 'z') << "nothing past buflen";
        }
        char buf[65];
        EXPECT_EQ(ts::client::tech_module_read_line(fds[0], buf, c.buflen), 0) << c.content;
        EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "left blocking";
        ::close(fds[0]);
    }
}

TEST(ClientState, ReplaceStrTakesOnlyTheFirstHash)
{
    char text[] = "a#b#c";
    ts::client::tech_replace_str(text);
    EXPECT_STREQ(text, "a/b#c");
    ts::client::tech_replace_str(nullptr);
}

}  // namespace
