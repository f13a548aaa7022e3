// The client's private state where the public interface cannot show it: the
// task record's queued bit, the tech directory, the current event after a
// broken body.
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

using ts::test::ServicePeer;
using ts::test::client::deliver;
using ts::test::client::ModuleHarness;
using ts::test::client::register_and_connect;

// While the record is queued nothing may be inserted: registration counts
// the start as done and queues nothing.
TEST(ClientState, QueuedRecordMakesRegistrationQueueNothing)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ts::client::g_client.link.task.flag |= KX_THREAD_FLAG_QUEUED;
        EXPECT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0);
        EXPECT_FALSE(peer.wait_until([&] { return peer.module_connections() > 0; }, 300));
        // The same bit stops a reconnection from being queued twice.
        EXPECT_EQ(ts::client::schedule_reconnect(ts::client::g_client.link, "pkg/mod",
                                                 module.master(), "test", 1),
                  0);
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0);
    });
}

TEST(ClientState, DetailBodyFillsTheTechDirectoryUpTo511Bytes)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        std::string body = "/data/" + std::string(594, 'd');
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL, body));
        EXPECT_EQ(ModuleHarness::seen().back().body, body) << "the callback gets all 600";
        EXPECT_EQ(std::string(ts::client::g_client.event.tech_dir), body.substr(0, 511));
        EXPECT_EQ(ts::client::g_client.event.min_free_space, 1024u) << "from the directory kept";
    });
}

TEST(ClientState, OtherEventsLeaveTheTechDirectoryAndEveryBodyBecomesCurrentFirst)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL, "/srv/tech"));
        ASSERT_TRUE(deliver(module, peer, TECH_E_BASIC, "/srv/other"));
        EXPECT_STREQ(ts::client::g_client.event.tech_dir, "/srv/tech");
        EXPECT_EQ(ts::client::g_client.event.type, TECH_E_BASIC);
        // A detail event without a body leaves no tech directory.
        ASSERT_TRUE(deliver(module, peer, TECH_E_DETAIL));
        EXPECT_STREQ(ts::client::g_client.event.tech_dir, "");

        // A message whose body breaks off still replaces the current event.
        std::string header(8, '\0');
        std::int32_t type = TECH_E_MATCH_IP, len = 10;
        std::memcpy(header.data(), &type, 4);
        std::memcpy(header.data() + 4, &len, 4);
        ASSERT_TRUE(peer.send_raw(header + "1.2"));
        peer.close_module();
        ASSERT_TRUE(module.run_until([&] { return ts::client::g_client.link.sockfd == -1; }));
        EXPECT_EQ(ts::client::g_client.event.type, TECH_E_MATCH_IP);
        EXPECT_EQ(ModuleHarness::seen().size(), 3u);
    });
}

TEST(ClientState, ReplaceStrTakesOnlyTheFirstHash)
{
    char text[] = "a#b#c";
    ts::client::replace_first_hash(text);
    EXPECT_STREQ(text, "a/b#c");
    ts::client::replace_first_hash(nullptr);
}

}  // namespace
