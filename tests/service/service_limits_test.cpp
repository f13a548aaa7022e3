// What peers can make the service hold or do is bounded: out of
// descriptors it rests instead of spinning and keeps its reserve; silent
// connections are closed; a trusted peer past its caps crowds out nobody;
// refusals are logged at most once a second; and a user it does not serve
// is told so, and how to change it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "as_user.h"
#include "client/control_client.h"
#include "fake_module.h"
#include "kit/unix_socket.h"
#include "service_harness.h"
#include "wire/protocol.h"

namespace ts::test::service {
namespace {

using Clock = std::chrono::steady_clock;

// The CPU time a process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so
    // fields are counted from the last one. Adding 2 skips it and the space, and the first field
    // read is the state.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    // The kernel counts in clock ticks: at 100 ticks a second, 25 ticks are 0.25 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the service has closed its end of fd.
bool closed_by_service(int fd)
{
    char byte;
    // recv returns 0 only at the end of the stream. A quiet open connection gives -1, as does an
    // fd that never connected, and neither counts as closed. MSG_PEEK leaves a waiting byte in
    // place.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// The record carries the pid of the process that calls this.
std::string registration(const std::string &name)
{
    auto raw = ts::svc::encode_registration({static_cast<std::int32_t>(::getpid()), 1, name, 0});
    return std::string(reinterpret_cast<const char *>(raw.data()), raw.size());
}

// The counts of the service's log lines that report refusals of `what`,
// one per line.
std::vector<std::size_t> refusal_counts(const std::string &log, const std::string &what)
{
    std::vector<std::size_t> counts;
    std::istringstream lines(log);
    std::string line;
    std::regex times(" \\((\\d+) times\\)");
    while (std::getline(lines, line)) {
        std::size_t at = line.find(what);
        if (line.find("refused ") == std::string::npos || at == std::string::npos)
            continue;
        std::smatch m;
        // A named string, because the match results point into it.
        std::string rest = line.substr(at + what.size());
        // The count has to follow `what` directly: " (12 times)" right after it gives 12, while a
        // line that ends there, or has the count further on, stands for one refusal.
        counts.push_back(std::regex_search(rest, m, times) && m.position(0) == 0 ? std::stoul(m[1])
                                                                                 : 1);
    }
    return counts;
}

// The sum is the number of refusals, while the size of the vector is the number of log lines; the
// tests bound the two separately.
std::size_t sum(const std::vector<std::size_t> &counts)
{
    std::size_t total = 0;
    for (std::size_t n : counts)
        total += n;
    return total;
}

class ServiceLimits : public OtherUsersTest {
protected:
    // Opens count connections to the module socket that register.
    std::vector<ts::unique_fd> registered_connections(int count, const std::string &prefix)
    {
        // A failed connect stays in the list as an empty fd. The connections remain open until the
        // caller drops the vector.
        std::vector<ts::unique_fd> fds;
        for (int i = 0; i < count; ++i) {
            ts::unique_fd fd = ts::svc::connect_to(paths_.module_socket);
            std::string reg = registration(prefix + std::to_string(i));
            if (fd)
                (void)::send(fd.get(), reg.data(), reg.size(), MSG_NOSIGNAL);
            fds.push_back(std::move(fd));
        }
        return fds;
    }
};

TEST_F(ServiceLimits, OutOfDescriptorsItRestsTurnsConnectionsAwayAndKeepsItsReserve)
{
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs prlimit(1)";
    stop_service();
    // prlimit replaces itself with the command it runs, so the pid of this Process is the
    // service's own and its CPU time can be read below.
    start_service_under({"/usr/bin/prlimit", "--nofile=32:32"});
    Process &limited = *service_;
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        // 60 connections against a limit of 32 descriptors, so the service cannot hold them all.
        // The wave is part of the names: the first runs from many/w00 to many/w059.
        std::vector<ts::unique_fd> fds =
            registered_connections(60, "many/w" + std::to_string(wave));
        std::size_t turned_away = 0;
        for (int i = 0; i < 400 && turned_away == 0; ++i, ::usleep(10000))
            turned_away = static_cast<std::size_t>(
                std::count_if(fds.begin(), fds.end(),
                              [](const ts::unique_fd &fd) { return closed_by_service(fd.get()); }));
        // The reserve is there again in the second wave: one more waiting
        // connection is closed rather than left in the backlog.
        EXPECT_GE(turned_away, 1u);
        // Measured once a connection was turned away, with the rest still open, so the two seconds
        // cover the state of shortage and not the rush before it. The bound of 0.5 s is a quarter
        // of one CPU.
        double before = cpu_seconds(limited.pid());
        ::sleep(2);
        double used = cpu_seconds(limited.pid()) - before;
        EXPECT_LT(used, 0.5) << "the service spins while out of descriptors";
        // Closing the clients' ends lets the service free its descriptors, which both the check
        // below and the next wave need.
        fds.clear();
        // Room again: it answers.
        bool answered = false;
        for (int i = 0; i < 500 && !answered; ++i, ::usleep(10000)) {
            // fetch_modules throws while the service cannot answer yet, so a failure means another
            // try, for about 5 s.
            try {
                ts::svc::fetch_modules(paths_);
                answered = true;
            } catch (const std::exception &) {
            }
        }
        EXPECT_TRUE(answered);
    }
    EXPECT_GE(refusal_counts(limited.err(), "connections: out of file descriptors").size(), 2u)
        << limited.err();
}

TEST_F(ServiceLimits, ConnectionsThatSayNothingAreClosedAfterTenSecondsAndOthersStay)
{
    // This module registers and then has nothing to say, yet it must still be connected at the
    // end.
    FakeModule module(paths_, "pkg/mod", 0, nullptr);
    wait_connected("pkg/mod");
    struct Silent {
        const char *what;
        ts::unique_fd fd;
    };
    std::vector<Silent> silent;
    silent.push_back({"module socket, nothing", ts::svc::connect_to(paths_.module_socket)});
    // Only the first 20 bytes of a record are sent. An unfinished record has to count as silence,
    // or a peer could hold a connection with a few bytes.
    silent.push_back({"module socket, half a record", ts::svc::connect_to(paths_.module_socket)});
    (void)::send(silent.back().fd.get(), registration("half").data(), 20, MSG_NOSIGNAL);
    silent.push_back({"registration socket, nothing", ts::svc::connect_to(paths_.dump_socket)});
    silent.push_back({"control socket, nothing", ts::svc::connect_to(paths_.control_socket)});
    // One whole line and then silence: having spoken once is enough to stay.
    ts::unique_fd spoke = ts::svc::connect_to(paths_.dump_socket);
    std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump, "/data/x.log,pkg/mod");
    ASSERT_EQ(::send(spoke.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(tlv.size()));
    // Taken after the connections were made, so times measured from here come out a little shorter
    // than the service's own 10 s. That is why the lower bound below is 9.5 s.
    const auto opened = Clock::now();
    for (const Silent &s : silent) {
        SCOPED_TRACE(s.what);
        pollfd p{s.fd.get(), POLLIN, 0};
        // One deadline, 13 s after opening, holds for all four, so each turn waits only for what
        // is left. The max with 0 matters because poll takes a negative timeout as no limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            opened + std::chrono::seconds(13) - Clock::now());
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1);
        EXPECT_TRUE(closed_by_service(s.fd.get()));
        EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(9500));
    }
    EXPECT_FALSE(closed_by_service(spoke.get()));
    EXPECT_EQ(modules().size(), 1u);
    EXPECT_EQ(modules()[0]["state"], "connected");
    // Counted, and logged within a second.
    const std::string what = "connections from uid 0 that said nothing within 10 s";
    // One log line may stand for several refusals, so the wait goes by the sum, which must reach
    // four.
    for (int i = 0; i < 300 && sum(refusal_counts(service_->err(), what)) < silent.size(); ++i)
        ::usleep(10000);
    EXPECT_EQ(sum(refusal_counts(service_->err(), what)), silent.size()) << service_->err();
}

TEST_F(ServiceLimits, ATrustedPeerPastItsCapsIsTurnedAwayAndCrowdsOutNobody)
{
    stop_service();
    start_service({"--trust-uid", std::to_string(kTrusted)});
    // Both numbers lie just above the service's caps, leaving 1030 - 1024 = 6 modules and 4200 -
    // 4096 = 104 lines to be refused.
    constexpr int kModules = 1030;
    constexpr int kLines = 4200;
    UserProcess flood(kTrusted, [&] {
        // Module records outlive their connections while the process lives.
        for (int i = 0; i < kModules; ++i) {
            // The connection closes at the end of each round, so the flood never holds many at
            // once and meets the cap on modules rather than a shortage of descriptors.
            ts::unique_fd fd = ts::svc::connect_to(paths_.module_socket);
            std::string reg = registration("junk/m" + std::to_string(i));
            if (!fd || ::send(fd.get(), reg.data(), reg.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(reg.size()))
                return 1;
        }
        ts::unique_fd dump = ts::svc::connect_to(paths_.dump_socket);
        for (int i = 0; i < kLines; ++i) {
            std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump,
                                                  "/tmp/junk" + std::to_string(i) + ",junk/m0");
            if (::send(dump.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(tlv.size()))
                return 2;
        }
        // Returning would end the process, and with it the module records that are counted below.
        for (;;)
            ::pause();
    });
    const std::string lines_refused = "dump-file registrations of uid 65533: it has 4096 already";
    const std::string modules_refused = "modules of uid 65533: it has 1024 already";
    auto refused_so_far = [&](const std::string &what) {
        return sum(refusal_counts(service_->err(), what));
    };
    // Waits up to about 20 s for both sums to arrive. The loop ends on reaching them, and the
    // checks after it ask for equality, so one refusal too many fails as well.
    for (int i = 0; i < 2000 && (refused_so_far(lines_refused) < kLines - 4096 ||
                                 refused_so_far(modules_refused) < kModules - 1024);
         ++i)
        ::usleep(10000);
    EXPECT_EQ(refused_so_far(modules_refused), static_cast<std::size_t>(kModules - 1024))
        << service_->err();
    EXPECT_EQ(refused_so_far(lines_refused), static_cast<std::size_t>(kLines - 4096));
    std::size_t of_flood = 0;
    for (const auto &m : modules())
        of_flood += m["uid"] == kTrusted;
    EXPECT_EQ(of_flood, 1024u);
    // Root's module and its file still get in.
    ASSERT_TRUE(ts::test::write_file(tmp_ / "root.log", "root's log\n"));
    FakeModule root_module(paths_, "root/mod", 0x1, answer("root\n"));
    wait_connected("root/mod");
    ts::unique_fd dump = ts::svc::connect_to(paths_.dump_socket);
    // The operator joins the directory and the whole text, which gives the line
    // "<tmp>/root.log,root/mod": file, comma, module.
    std::string tlv = ts::svc::encode_tlv(ts::svc::kTlvDump, tmp_ / "root.log,root/mod");
    ASSERT_EQ(::send(dump.get(), tlv.data(), tlv.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(tlv.size()));
    // The line travels on a different connection from the collect request, so without this wait
    // the collection could start before the file is registered.
    for (int i = 0; i < 500 && service_->err().find("root.log,root/mod") == std::string::npos; ++i)
        ::usleep(10000);
    CollectRun run = collect({"--basic", "--module", "root/mod"});
    ASSERT_EQ(run.exit, 0) << run.err;
    nlohmann::json module = run.module("root/mod");
    ASSERT_EQ(module["files"].size(), 1u) << module.dump(2);
    EXPECT_EQ(module["files"][0]["status"], "copied");
    // A handful of refusal lines, not one per refusal.
    EXPECT_LE(refusal_counts(service_->err(), "of uid 65533: it has").size(), 20u);
}

TEST_F(ServiceLimits, RefusedConnectionsAreLoggedAtMostOnceASecondWithACount)
{
    constexpr int kConnections = 3000;
    // Started before the first connection, so the time covers every moment at which a refusal
    // could be logged.
    const auto started = Clock::now();
    // connect_to has to succeed even for a user who is not served; the refusal comes afterwards
    // and is read from the log. Each connection is dropped at once.
    ASSERT_EQ(run_as(kAttacker,
                     [&] {
                         for (int i = 0; i < kConnections; ++i)
                             if (!ts::svc::connect_to(paths_.module_socket))
                                 return 1;
                         return 0;
                     }),
              0);
    const std::string what = "connections from uid 65534: not a trusted user";
    for (int i = 0; i < 1000 && sum(refusal_counts(service_->err(), what)) < kConnections; ++i)
        ::usleep(10000);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    std::vector<std::size_t> counts = refusal_counts(service_->err(), what);
    EXPECT_EQ(sum(counts), static_cast<std::size_t>(kConnections)) << service_->err();
    // The elapsed time is cut to whole seconds: 3.7 s counts as 3 and allows 5 lines. One of the
    // two extra lines makes up for the cut, the other for the line logged at the very start.
    EXPECT_LE(counts.size(), static_cast<std::size_t>(seconds + 2)) << service_->err();
}

TEST_F(ServiceLimits, AUserTheServiceDoesNotServeIsToldWhyAndHowToChangeIt)
{
    // The directory belongs to the refused user, so the collect command cannot fail merely because
    // it may not write there.
    const std::string out = tmp_ / "theirs";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::chown(out.c_str(), kAttacker, kAttacker), 0);
    const std::vector<std::vector<std::string>> commands = {
        {TECHSUPPORT_BIN, "modules"},
        {TECHSUPPORT_BIN, "modules", "--json"},
        {TECHSUPPORT_BIN, "collect", "--basic", "--out", out},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[1]);
        Process p(Process::Program{}, command, tmp_.path(), tmp_ / "proc", kAttacker);
        EXPECT_EQ(p.wait(), 1);
        // All three parts of the message must reach standard error for each command, including the
        // one that asks for JSON.
        for (const char *said : {"this service does not serve uid 65534", "add --trust-uid 65534",
                                 "or run this command as root"})
            EXPECT_NE(p.err().find(said), std::string::npos) << p.err();
    }
    EXPECT_EQ(files_below(out), std::vector<std::string>{});
}

}  // namespace
}  // namespace ts::test::service
