// The full retry budgets: eleven one-second pauses before a busy or quiet
// socket is given up. These tests wait for real; CTest runs them side by side.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fd_pair.h"
#include "runtime_root.h"

namespace {

using namespace std::chrono_literals;
using ts_common_test::error_text;
using ts_common_test::FdPair;
using ts_common_test::pid_record;
using ts_common_test::RuntimeRoot;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The records of one pause each, count 0 to 10.
std::vector<std::string> pause_records(const std::string &what)
{
    constexpr int k_pauses = 11;
    std::vector<std::string> out;
    out.reserve(k_pauses);
    for (int count = 0; count < k_pauses; ++count)
        out.push_back(pid_record(what + " file fail, err(11): " + error_text(EAGAIN) +
                                 ",count: " + std::to_string(count) + ".\r\n"));
    return out;
}

TEST(RetryBudget, QuietSocketIsGivenUpAfterElevenPauses)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::socket_pair();
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_sock_recv(sockets.first(), buf, sizeof buf), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 10.9);
    EXPECT_LT(elapsed, 14.0);
    EXPECT_EQ(root.messages(), pause_records("recv"));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << "zero-filled";
}

TEST(RetryBudget, FullSocketIsGivenUpAfterElevenPauses)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::full_socket_pair();
    const char payload[1000] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_write(sockets.first(), payload, sizeof payload), -1);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 10.9);
    EXPECT_LT(elapsed, 14.0);
    EXPECT_EQ(root.messages(), pause_records("write")) << "one record a pause, none at the end";
    EXPECT_EQ(g_tech_ds_errno, -1);
}

TEST(RetryBudget, PieceThatComesLateIsStillWhole)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::socket_pair();
    ASSERT_EQ(::send(sockets.second(), "abc", 3, 0), 3);
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        ::send(sockets.second(), "defgh", 5, 0);
    });
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tech_ds_sock_recv(sockets.first(), buf, sizeof buf), 8);
    const double elapsed = seconds_since(start);
    late.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 3.0);
    EXPECT_EQ(root.messages(), std::vector<std::string>{pause_records("recv")[0]});
}

TEST(RetryBudget, WriteThatDrainsDuringAPauseCompletes)
{
    RuntimeRoot root;
    FdPair sockets = FdPair::full_socket_pair();
    std::thread reader([&] {
        std::this_thread::sleep_for(300ms);
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(sockets.second(), chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
        }
    });
    const char payload[1000] = {};
    EXPECT_EQ(tech_ds_write(sockets.first(), payload, sizeof payload), 1000);
    ::shutdown(sockets.first(), SHUT_WR);
    reader.join();
    const auto messages = root.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], pause_records("write")[0]);
}

}  // namespace
