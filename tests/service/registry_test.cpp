// What the service knows of its modules, and whom it serves.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fake_module.h"
#include "kit/unix_socket.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

class Modules : public ServiceTest {
protected:
    std::map<std::string, nlohmann::json> by_name()
    {
        std::map<std::string, nlohmann::json> out;
        for (const auto &m : modules())
            out[m["name"]] = m;
        return out;
    }
};

TEST_F(Modules, ListsEachRegistrationAsItArrived)
{
    FakeModule a(paths_, "ssh/daemon", 0x3, nullptr, 3);
    FakeModule b(paths_, "standalone", 0, nullptr);
    wait_connected("ssh/daemon");
    wait_connected("standalone");
    auto listed = by_name();
    EXPECT_EQ(listed["ssh/daemon"]["pid"], ::getpid());
    EXPECT_EQ(listed["ssh/daemon"]["tech_times"], 3);
    EXPECT_EQ(listed["ssh/daemon"]["mask"], 3);
    EXPECT_EQ(listed["ssh/daemon"]["uid"], ::geteuid());
    EXPECT_EQ(listed["standalone"]["mask"], 0);
    EXPECT_TRUE(listed["standalone"].at("last_event").is_null());

    // The CLI's two forms of the same list.
    Process json({"modules", "--json"}, tmp_.path(), tmp_ / "proc");
    ASSERT_EQ(json.wait(), 0) << json.err();
    EXPECT_EQ(nlohmann::json::parse(json.out()).size(), 2u);
    Process table({"modules"}, tmp_.path(), tmp_ / "proc");
    ASSERT_EQ(table.wait(), 0) << table.err();
    EXPECT_NE(table.out().find("ssh/daemon"), std::string::npos);
    EXPECT_NE(table.out().find("basic,detail"), std::string::npos) << table.out();
    EXPECT_NE(table.out().find("connected"), std::string::npos);
}

TEST_F(Modules, AReconnectingModuleKeepsItsRecord)
{
    auto first = std::make_unique<FakeModule>(paths_, "pkg/mod", 0x1, answer("x"));
    wait_connected("pkg/mod");
    CollectRun run = collect({"--basic"});
    ASSERT_EQ(run.exit, 0) << run.err;
    first.reset();  // the connection closes; the process (this test) lives on
    for (int i = 0; i < 500 && by_name()["pkg/mod"]["state"] != "reconnecting"; ++i)
        ::usleep(10000);
    EXPECT_EQ(by_name()["pkg/mod"]["state"], "reconnecting");
    FakeModule again(paths_, "pkg/mod", 0x1, answer("x"));
    wait_connected("pkg/mod");
    auto listed = modules();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["registrations"], 2);
    EXPECT_EQ(listed[0]["last_event"], "basic");
    EXPECT_EQ(listed[0]["last_result"], "completed");
}

TEST_F(Modules, ANewServiceHearsTheModulesRegisterAgain)
{
    FakeModule before(paths_, "pkg/mod", 0x1, nullptr);
    wait_connected("pkg/mod");
    stop_service();
    // The socket is gone with the service; the stale path does not stop the
    // next one from listening.
    start_service();
    EXPECT_TRUE(modules().empty());
    FakeModule after(paths_, "pkg/mod", 0x1, answer("back\n"));
    wait_connected("pkg/mod");
    CollectRun run = collect({"--basic"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ts::test::read_file(run.bundle + "/modules/pkg#mod/basic.txt"), "back\n");
}

TEST_F(Modules, ASecondServiceOnTheSameSocketsIsRefused)
{
    Process second({"serve"}, tmp_.path(), tmp_ / "proc");
    EXPECT_EQ(second.wait(10), 1);
    EXPECT_NE(second.err().find("another service is already listening"), std::string::npos)
        << second.err();
    FakeModule still(paths_, "still/served", 0, nullptr);
    wait_connected("still/served");
}

// A local user who is not trusted can connect (the sockets are open to
// all) but is not served: the connection is closed at once and nothing it
// sends is registered.
TEST_F(Modules, AnUntrustedUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another uid";
    const uid_t nobody = 65534;
    // The peer must reach the socket through our private directory (its
    // parents are left as they are: where they bar the way, the test skips).
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        char verdict = 'x';
        if (::setgid(nobody) == 0 && ::setuid(nobody) == 0) {
            ts::unique_fd fd = ts::svc::connect_to(paths_.module_socket);
            if (!fd) {
                verdict = errno == EACCES ? 'a' : 'c';
            } else {
                ts::svc::Registration reg{static_cast<std::int32_t>(::getpid()), 1, "intruder/mod",
                                          0};
                auto record = ts::svc::encode_registration(reg);
                ::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL);
                char byte;
                // The service closes the connection unread: end of stream,
                // or a reset since our record was never read.
                ssize_t n = ::recv(fd.get(), &byte, 1, 0);
                verdict = n == 0 || (n < 0 && errno == ECONNRESET) ? 'r' : 'o';
            }
        }
        (void)!::write(report[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char verdict = '?';
    ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (verdict == 'a')
        GTEST_SKIP() << "the scratch directory is not reachable by uid " << nobody;
    EXPECT_EQ(verdict, 'r');
    EXPECT_TRUE(modules().empty()) << modules().dump();

    // Named on the command line, the same uid is served.
    stop_service();
    start_service({"--trust-uid", std::to_string(nobody)});
    child = ::fork();
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(2);
        ts::unique_fd fd = ts::svc::connect_to(paths_.module_socket);
        ts::svc::Registration reg{static_cast<std::int32_t>(::getpid()), 1, "trusted/mod", 0};
        auto record = ts::svc::encode_registration(reg);
        ::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL);
        ::sleep(30);  // killed by the parent
        ::_exit(0);
    }
    wait_connected("trusted/mod");
    EXPECT_EQ(modules()[0]["uid"], nobody);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace ts::test::service
