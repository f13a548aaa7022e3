// Dump-file registration: names queued before the module has a name and
// handed over at registration, the TLV record on a connection kept open,
// and the shared list under its lock when nobody listens.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"
#include "test_files.h"

namespace {

using ts::test::ServicePeer;
using ts::test::client::ModuleHarness;
using ts::test::client::register_and_connect;

// A missing list and an empty one both read as "", so comparing with "" proves that no line was
// written, not that the file is absent.
std::string shared_list(const ModuleHarness &module)
{
    return ts::test::read_file(module.root() + "/mng/tech_support/.tech_dump.txt").value_or("");
}

// Keeps only the payload of each record, in the order the peer returns them, so a test can compare
// content and order at once.
std::vector<std::string> values(const ServicePeer &peer)
{
    std::vector<std::string> out;
    for (const ts::test::PeerRecord &record : peer.dump_records())
        out.push_back(record.value);
    return out;
}

TEST(DumpFiles, NamesOfOneTo60CharactersAreTaken)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        struct Case {
            // An optional keeps the two refused inputs apart: nullopt becomes a null pointer in
            // the call below, while an empty string becomes a valid pointer to "".
            std::optional<std::string> name;
            int result;
            // An empty text skips the log check. For the 61-character name the expected text stops
            // right after the name, so whatever the library prints behind it is not checked.
            std::string logged;
        } cases[] = {
            {std::string(60, 'f'), 0, ""},
            {std::string(61, 'f'), -1, "): tech reg wrong dump file: " + std::string(61, 'f')},
            {std::string(), -1, "): tech reg wrong dump file: .\r\n"},
            {std::nullopt, -1, "): tech reg wrong dump file: NULL.\r\n"},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(tech_module_reg_dump_file(c.name ? c.name->c_str() : nullptr), c.result)
                << (c.name ? *c.name : "NULL");
            if (!c.logged.empty()) {
                EXPECT_EQ(module.log_count(c.logged), 1u) << c.logged;
            }
        }
    });
}

// Registered before the module has a name: queued, neither sent nor
// written; registration hands them over in their order, on one connection.
TEST(DumpFiles, PendingNamesAreHandedOverInOrderAtRegistration)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        for (const char *name : {"/data/a.log", "/data/b.log", "/data/c.log"})
            EXPECT_EQ(tech_module_reg_dump_file(name), 0);
        // This wait is meant to run out: the full 200 ms pass without a connection, which shows
        // that the three accepted names are only held in the module.
        EXPECT_FALSE(peer.wait_until([&] { return peer.dump_connections() > 0; }, 200));
        EXPECT_EQ(shared_list(module), "");

        // The name is given with "#", yet the values expected below carry "pkg/mod": the queued
        // names get the normalised module name at hand-over, not the text passed here.
        ASSERT_TRUE(register_and_connect(module, peer, "pkg#mod"));
        ASSERT_TRUE(peer.wait_until([&] { return peer.dump_records().size() == 3; }, 3000));
        EXPECT_EQ(values(peer),
                  (std::vector<std::string>{"/data/a.log,pkg/mod", "/data/b.log,pkg/mod",
                                            "/data/c.log,pkg/mod"}));
        EXPECT_EQ(peer.dump_connections(), 1u);
        EXPECT_EQ(shared_list(module), "");

        // A second registration hands over nothing more.
        EXPECT_EQ(module.register_as("pkg/mod"), -1);
        // Again a wait that must time out. It follows the refused registration, so a queue that
        // had not been emptied the first time would show up as a fourth record.
        EXPECT_FALSE(peer.wait_until([&] { return peer.dump_records().size() > 3; }, 200));
    });
}

TEST(DumpFiles, RecordIsTypeLengthValueInHostOrder)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        ASSERT_EQ(tech_module_reg_dump_file("/data/core/a.log"), 0);
        ASSERT_TRUE(peer.wait_until([&] { return peer.dump_records().size() == 1; }, 3000));
        // The length covers the value alone, without the four header bytes or a terminating NUL:
        // 16 characters of path, one comma and 7 of "pkg/mod" make 24.
        std::uint16_t type = 1, len = 24;
        std::string expected(4, '\0');
        // Copying the integers' own bytes gives the host's byte order on whichever machine runs
        // the test. The whole record is 4 + 24 = 28 bytes.
        std::memcpy(expected.data(), &type, 2);
        std::memcpy(expected.data() + 2, &len, 2);
        expected += "/data/core/a.log,pkg/mod";
        EXPECT_EQ(peer.dump_records()[0].raw, expected);
        EXPECT_EQ(module.log_count("): (tech_module_reg_dump_file) tech regdump: "
                                   "/data/core/a.log,pkg/mod.\r\n"),
                  1u);
    });
}

TEST(DumpFiles, LineOverSixtyCharactersIsWarnedAndStillSent)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        std::string name = "package/" + std::string(24, 'm');
        ASSERT_EQ(name.size(), 32u);
        ASSERT_TRUE(register_and_connect(module, peer, name.c_str()));
        // Sixty characters is the longest file name accepted, so the call itself succeeds. With
        // the comma and the 32-character module name the line reaches 60 + 1 + 32 = 93: a name
        // over 60 is refused, a line over 60 is only logged.
        std::string file = "/" + std::string(59, 'f');
        ASSERT_EQ(tech_module_reg_dump_file(file.c_str()), 0);
        ASSERT_TRUE(peer.wait_until([&] { return peer.dump_records().size() == 1; }, 3000));
        std::string line = file + "," + name;
        EXPECT_EQ(line.size(), 93u);
        EXPECT_EQ(peer.dump_records()[0].value, line);
        EXPECT_EQ(module.log_count("):mod:" + name + " reg dump file " + line + " len > 60.\r\n"),
                  1u);
    });
}

TEST(DumpFiles, NobodyListeningMeansTheSharedList)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        // Only the dump-file socket is left out. The module can still register and learn its name,
        // so the failure below belongs to the dump-file connection alone.
        ServicePeer peer(module.root(), {.module_socket = true, .dump_socket = false});
        std::vector<int> before = ts::test::open_fds();
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        EXPECT_EQ(tech_module_reg_dump_file("/data/a.log"), 0);
        // The same name again on purpose: the list is appended to without looking for duplicates,
        // and the second call tries to connect anew, which is why both log texts are counted
        // twice.
        EXPECT_EQ(tech_module_reg_dump_file("/data/a.log"), 0);
        EXPECT_EQ(shared_list(module), "/data/a.log,pkg/mod\n/data/a.log,pkg/mod\n");
        EXPECT_EQ(
            module.log_count("): (tech_module_reg_dump_file) tech connect socket fail, err: "), 2u);
        EXPECT_EQ(module.log_count("): (tech_module_reg_dump_file) need to write in file.\r\n"),
                  2u);
        // The peer lives in this process, so its own descriptors are left out. One remaining
        // descriptor means that both failed connection attempts, the list and its lock file were
        // closed again.
        EXPECT_EQ(ts::test::client::new_fds(before, &peer).size(), 1u) << "only the module socket";
    });
}

// The connection is kept and reused; once the service closes it, the next
// call's send fails and falls back to the list, and the call after that
// connects again.
TEST(DumpFiles, ConnectionIsReusedAndOpenedAgainAfterTheServiceClosedIt)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        EXPECT_EQ(tech_module_reg_dump_file("/data/1.log"), 0);
        EXPECT_EQ(tech_module_reg_dump_file("/data/2.log"), 0);
        // Both records must be in before the service closes, so that the count of three further
        // down can only be reached by the fourth file.
        ASSERT_TRUE(peer.wait_until([&] { return peer.dump_records().size() == 2; }, 3000));
        EXPECT_EQ(peer.dump_connections(), 1u);

        peer.close_dump_connections();
        // Falling back to the list still counts as success, so the caller sees 0 even though the
        // send failed.
        EXPECT_EQ(tech_module_reg_dump_file("/data/3.log"), 0);
        EXPECT_EQ(module.log_count("): (tech_module_reg_dump_file) tech sock fail, err: "), 1u);
        EXPECT_EQ(shared_list(module), "/data/3.log,pkg/mod\n");

        EXPECT_EQ(tech_module_reg_dump_file("/data/4.log"), 0);
        // Three records after four calls: the third file went to the list only and is not sent
        // again once the connection is back.
        ASSERT_TRUE(peer.wait_until([&] { return peer.dump_records().size() == 3; }, 3000));
        EXPECT_EQ(values(peer).back(), "/data/4.log,pkg/mod");
        EXPECT_EQ(peer.dump_connections(), 2u);
    });
}

TEST(DumpFiles, SharedListLockHeldElsewhereLosesTheLine)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root(), {.module_socket = true, .dump_socket = false});
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        std::string lock_path = module.root() + "/mng/tech_support/.tech_dump.lock";

        // Two pipes order the processes without sleeping: a byte on ready says the child holds the
        // lock, and closing release tells it to leave.
        int ready[2], release[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        // POSIX record locks belong to a process, and a process never conflicts with its own. The
        // holder therefore has to be a separate process, or the library would get the lock
        // regardless.
        pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        // The child drops its copy of the write end of release; otherwise its read below would
        // never see end of file. It leaves through _exit, so none of the destructors copied by the
        // fork run in it.
        if (holder == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            // Another module of ours: the lock file is as private as ours.
            int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
            // Start and length stay zero, which for fcntl means the whole file, however long it
            // grows.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "L", 1);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte = 0;
        // If the child could not take the lock it exits without writing. As the parent has closed
        // its own write end, the read then returns 0 and the test stops here instead of hanging.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);

        // The holder is released only further down, so getting a result here at all shows that the
        // call gives up on a held lock rather than waiting for it.
        EXPECT_EQ(tech_module_reg_dump_file("/data/a.log"), -1);
        EXPECT_EQ(module.log_count("): failed in func: tech_module_reg_dump_file, line: "), 1u);
        EXPECT_EQ(shared_list(module), "");

        ::close(release[1]);
        ::close(ready[0]);
        // Waiting for the child's end guarantees that its lock is gone before the next call, which
        // would otherwise race with the exit.
        int status = 0;
        ::waitpid(holder, &status, 0);
        EXPECT_EQ(tech_module_reg_dump_file("/data/a.log"), 0) << "free again";
        // Only the second call's line is present: the one lost under the lock was not kept for
        // later.
        EXPECT_EQ(shared_list(module), "/data/a.log,pkg/mod\n");
    });
}

}  // namespace
