// Registration and the connection cycle against a real listening peer: the
// registration record byte for byte, reconnection after the peer goes away,
// one attempt every 5 seconds while nobody listens (the first failure
// pointing at `techsupport status`), and listeners that must be refused.
#include <gtest/gtest.h>

#include <kxplatform/kx_thread.h>
#include <techsupport/fsui.h>
#include <techsupport/tech_client.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"
#include "test_files.h"

namespace {

using ts::test::ServicePeer;
using ts::test::client::ModuleHarness;
using ts::test::client::registration_bytes;

// The gap between two attempts that the tests expect, in milliseconds. Less 100 it is the shortest
// wait the reconnection test accepts, and twice the gap plus 500 is how long the test without a
// service runs the loop.
constexpr int k_reconnect_ms = 5000;
// A reconnection is due 5 s after the failure; the slack covers a loaded
// machine.
constexpr int k_reconnect_wait_ms = k_reconnect_ms + 2500;

TEST(Registration, NullNameIsRefusedAndChangesNothing)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        std::vector<int> before = ts::test::open_fds();
        EXPECT_EQ(module.register_as(nullptr), -1);
        EXPECT_STREQ(g_tech_mdl_name, "");
        EXPECT_EQ(g_tech_module_hb, nullptr);
        EXPECT_EQ(get_fs_support(1), 0) << "the storage table is not initialised";
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0) << "nothing is queued";
        EXPECT_EQ(module.log_count("tech-ds-lib(" + std::to_string(::getpid()) +
                                   "): module name is null.\r\n"),
                  1u);
        EXPECT_TRUE(ts::test::client::new_fds(before).empty());
    });
}

TEST(Registration, NameIsCutThenItsFirstHashBecomesASlash)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789#xyz";
        struct Case {
            std::string given;
            std::string stored;
        } cases[] = {
            {"ssh#daemon", "ssh/daemon"},
            {"a#b#c", "a/b#c"},
            {"a/b", "a/b"},
            {"a/b#c", "a/b/c"},
            {forty, forty.substr(0, 32)},
            {std::string(31, 'p') + "#m", std::string(31, 'p') + "/"},
        };
        // Only the first call registers; the name changes with every call.
        for (const Case &c : cases) {
            module.register_as(c.given.c_str());
            EXPECT_EQ(std::string(g_tech_mdl_name), c.stored) << "given " << c.given;
        }
    });
}

TEST(Registration, RecordIsSentByteForByteOnConnect)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        tech_reg_msg_init();
        tech_reg_msg_event(TECH_E_BASIC);
        tech_reg_msg_event(TECH_E_DETAIL);
        tech_reg_msg_event(TECH_E_BASIC);
        tech_reg_msg_event(static_cast<TECH_EVENT>(32));
        tech_reg_msg_event(static_cast<TECH_EVENT>(-1));
        EXPECT_EQ(g_tech_reg_msg, 0x3u);
        ASSERT_EQ(module.register_as("pkg#mod"), 0);
        ASSERT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); }));
        EXPECT_EQ(peer.latest().registration->raw,
                  registration_bytes(::getpid(), 1, "pkg/mod", 0x3));
        EXPECT_EQ(module.log_count("mdl name pkg/mod, reg_msg :3 syn to server.\r\n"), 1u);
        EXPECT_EQ(module.log_count("tech-ds-lib(" + std::to_string(::getpid()) +
                                   ": pkg/mod): tech mdl lib inited.\r\n"),
                  1u);
        EXPECT_EQ(peer.module_connections(), 1u);
    });
}

TEST(Registration, TimesReachTheRecordAndAFailedCallKeepsThem)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        EXPECT_EQ(tech_reg_service_callback_times(nullptr, module.master(), nullptr, 9), -1);
        EXPECT_EQ(module.log_count("tech_reg_service_callback failed in func: "
                                   "tech_reg_service_callback_times"),
                  1u);
        ASSERT_EQ(tech_reg_service_callback_times("pkg/mod", module.master(), nullptr, 3), 0);
        // A second registration fails and must leave 3 in place.
        EXPECT_EQ(tech_reg_service_callback_times("pkg/mod", module.master(), nullptr, 7), -1);
        ASSERT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); }));
        EXPECT_EQ(peer.latest().registration->tech_times, 3);
        // Registered without a callback: events are read and nothing is called.
        ASSERT_TRUE(peer.send_event(TECH_E_BASIC, "x"));
        EXPECT_TRUE(module.run_until([&] { return module.log_count("time_consume: ") == 1; }));
        ASSERT_TRUE(peer.send_event(TECH_E_BASIC));
        EXPECT_TRUE(module.run_until([&] { return module.log_count("time_consume: ") == 2; }));
    });
}

TEST(Registration, StartThatCannotBeQueuedLeavesItUnregistered)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        auto callback = [](TECH_EVENT, void *) { return 0; };
        EXPECT_EQ(tech_reg_service_callback("pkg/mod", nullptr, callback), -1);
        EXPECT_EQ(g_tech_module_hb, +callback) << "the callback is stored before the insert";
        EXPECT_EQ(module.log_count("failed in func: tech_reg_service_callback, line: "), 1u);
        EXPECT_EQ(module.log_count("tech mdl lib inited"), 0u);
        // Not inited: the same call with a loop goes through.
        EXPECT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); }));
    });
}

TEST(Registration, FailedStorageSetUpCanBeRetried)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        // A fallback configuration that cannot be read makes the storage
        // set-up fail.
        ASSERT_TRUE(sb.lay_dir("/etc/fsui_config/fsui_cli"));
        ModuleHarness module;
        ServicePeer peer(module.root());
        EXPECT_EQ(module.register_as("pkg/mod"), -1);
        EXPECT_EQ(module.log_count(": tech mdl init_fs_info failed, errno(" +
                                   std::to_string(EISDIR) + ").\r\n"),
                  1u);
        EXPECT_EQ(kx_thread_run_once(module.master(), 0), 0) << "nothing was queued";
        sb.remove("/etc/fsui_config/fsui_cli");
        sb.lay_file("/etc/fsui_config/fsui_cli", "usb0:\n");
        EXPECT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); }));
    });
}

// The peer closes: the module logs the closed peer, closes its socket,
// connects again 5 seconds later and sends the record again, with the name
// of a second (refused) registration and the first callback still in place.
TEST(Connection, PeerCloseLeadsToReconnectionWithTheRecordAgain)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        std::vector<int> before = ts::test::open_fds();
        ASSERT_EQ(module.register_as("pkg/one"), 0);
        ASSERT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); }));
        std::string first = peer.latest().registration->raw;
        EXPECT_EQ(ts::test::client::new_fds(before, &peer).size(), 1u) << "the module socket";

        auto second_callback = [](TECH_EVENT, void *) { return 0; };
        EXPECT_EQ(tech_reg_service_callback("pkg/two", module.master(), second_callback), -1);
        EXPECT_EQ(module.log_count("): tech mdl lib has been inited.\r\n"), 1u);

        peer.close_module();
        ASSERT_TRUE(module.run_until(
            [&] { return module.log_count("peer socket may be closed, ret: 0, err: ") == 1; }));
        EXPECT_TRUE(ts::test::client::new_fds(before, &peer).empty()) << "the socket is closed";
        EXPECT_EQ(module.log_count("in func: tech_module_msg_deal_thread"), 1u);

        auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(module.run_until(
            [&] {
                return peer.module_connections() == 2 && peer.latest().registration.has_value();
            },
            k_reconnect_wait_ms));
        auto waited = std::chrono::steady_clock::now() - closed_at;
        EXPECT_GE(waited, std::chrono::milliseconds(k_reconnect_ms - 100));
        EXPECT_EQ(peer.latest().registration->raw, registration_bytes(::getpid(), 1, "pkg/two", 0));
        EXPECT_EQ(first, registration_bytes(::getpid(), 1, "pkg/one", 0));

        ASSERT_TRUE(peer.send_event(TECH_E_BASIC));
        ASSERT_TRUE(module.run_until([] { return ModuleHarness::seen().size() == 1; }));
        EXPECT_NE(g_tech_module_hb, +second_callback) << "the first callback stays";
    });
}

// Nobody listens: an attempt when the loop first runs, then one every 5
// seconds, each with the connect error and the failure line; once a
// service appears the next attempt connects.
TEST(Connection, NoServiceMeansOneAttemptEveryFiveSeconds)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        std::vector<int> before = ts::test::open_fds();
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        const std::string refused =
            "Client error on connecting, errno: " + std::to_string(ENOENT) + ", ret: -1\n";
        ASSERT_TRUE(module.run_until([&] { return module.log_count(refused) == 1; }, 1000));
        module.run_for(2 * k_reconnect_ms + 500);
        EXPECT_EQ(module.log_count(refused), 3u);
        EXPECT_EQ(module.log_count("failed in func: tech_service_init"), 3u);
        // The first failure alone says where to look, naming the socket.
        EXPECT_EQ(module.log_count("tech-ds-lib(" + std::to_string(::getpid()) +
                                   ": pkg/mod): cannot connect to the tech-support service at " +
                                   module.root() +
                                   "/mng/tech_support/.tech_mdl_listen; 'techsupport status', "
                                   "run with the same TMPDIR, tells why.\r\n"),
                  1u);
        EXPECT_TRUE(ts::test::client::new_fds(before).empty()) << "no socket is left open";

        ServicePeer peer(module.root());
        EXPECT_TRUE(module.run_until([&] { return peer.latest().registration.has_value(); },
                                     k_reconnect_wait_ms));
    });
}

// A module socket path longer than the socket address can carry is not
// cut: the shorter path would be another socket, here one that listens.
TEST(Connection, SocketPathTooLongIsRefusedNotCut)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ts::test::TempDir base;
        const std::string suffix = "/mng/tech_support/.tech_mdl_listen";
        std::string root = base.path() + "/";
        root += std::string(110 - suffix.size() - root.size(), 'r');
        std::string full = root + suffix;
        ASSERT_EQ(full.size(), 110u);
        std::filesystem::create_directories(root + "/mng/tech_support");

        std::string cut = full.substr(0, 107);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, cut.c_str(), cut.size() + 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 8), 0);

        ModuleHarness module(root);
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        const std::string refused =
            "Client error on connecting, errno: " + std::to_string(ENAMETOOLONG);
        EXPECT_TRUE(module.run_until([&] { return module.log_count(refused) == 1; }, 1000));
        pollfd pfd{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "nobody connected to the cut path";
        ::close(listener);
    });
}

// A listener of another user on either service socket: the module refuses
// it, sends it nothing, and handles it as a failed connect (the dump-file
// registration then falls back to the shared list).
TEST(Connection, ListenerOfAnotherUserIsRefused)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        std::string dir = module.root() + "/mng/tech_support";
        std::filesystem::create_directories(dir);

        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Bind as root, then listen as nobody: the credentials a client
            // sees are those of the listen call.
            int listeners[2];
            int n = 0;
            for (const char *name : {"/.tech_mdl_listen", "/.tech_listen"}) {
                std::string path = dir + name;
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                    ::_exit(2);
                listeners[n++] = fd;
            }
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            for (int fd : listeners)
                if (::listen(fd, 8) != 0)
                    ::_exit(4);
            (void)!::write(report[1], "L", 1);
            // Accept whatever comes for a while and count the bytes sent.
            long received = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < end) {
                pollfd pfds[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
                if (::poll(pfds, 2, 100) <= 0)
                    continue;
                for (const pollfd &p : pfds) {
                    if (p.revents == 0)
                        continue;
                    int conn = ::accept(p.fd, nullptr, nullptr);
                    char buf[256];
                    ssize_t got;
                    while (conn >= 0 && (got = ::read(conn, buf, sizeof buf)) > 0)
                        received += got;
                    if (conn >= 0)
                        ::close(conn);
                }
            }
            std::string text = std::to_string(received);
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1);

        std::vector<int> before = ts::test::open_fds();
        ASSERT_EQ(module.register_as("pkg/mod"), 0);
        EXPECT_TRUE(module.run_until(
            [&] { return module.log_count("failed in func: tech_service_init") == 1; }, 2000));
        EXPECT_EQ(module.log_count("listener uid 65534 is neither root nor 0"), 1u);
        EXPECT_EQ(module.log_count("cannot connect to the tech-support service at " + dir +
                                   "/.tech_mdl_listen; 'techsupport status'"),
                  1u);
        EXPECT_EQ(tech_module_reg_dump_file("/data/core/a.log"), 0);
        EXPECT_EQ(module.log_count("listener uid 65534 is neither root nor 0"), 2u);
        EXPECT_EQ(ts::test::read_file(dir + "/.tech_dump.txt").value_or(""),
                  "/data/core/a.log,pkg/mod\n");
        EXPECT_TRUE(ts::test::client::new_fds(before).empty());

        std::string received;
        char buf[32];
        ssize_t n;
        while ((n = ::read(report[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<std::size_t>(n));
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(received, "0") << "the foreign listener got nothing";
    });
}

}  // namespace
