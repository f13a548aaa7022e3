// Receipt of service messages: what the callback is handed, the body's hex
// dump, the tech directory and the free-space minimum worked out after the
// callback, and byte streams that break off, after which the cycle must
// connect again.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"
#include "test_files.h"

namespace {

using ts::test::ServicePeer;
using ts::test::client::deliver;
using ts::test::client::ModuleHarness;
using ts::test::client::register_and_connect;

// The tests lay this file in a tmpfs mounted over /sys/kernel, as ordinary files cannot be created
// in sysfs.
constexpr const char *k_reserve_file = "/sys/kernel/kx_lowmem_killer/min_free_kbytes";

// Offsets of each text in the log, which must rise.
bool in_order(const std::string &log, std::initializer_list<std::string> texts)
{
    // Each search starts where the last match ended, so matches cannot overlap and a text listed
    // twice must occur twice. Other output may stand between them.
    std::size_t at = 0;
    for (const std::string &text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos)
            return false;
        at += text.size();
    }
    return true;
}

TEST(Dispatch, EachMessageReachesTheCallbackAsSentAndTheReadIsArmedAgain)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));

        ASSERT_TRUE(peer.send_event(TECH_E_BASIC));
        ASSERT_TRUE(peer.send_event(TECH_E_BASIC, "abc"));
        ASSERT_TRUE(peer.send_event(42));
        ASSERT_TRUE(peer.send_header(TECH_E_MATCH_MAC, -5));
        ASSERT_TRUE(peer.send_event(-7, std::string("\xe4\x00\x41", 3)));
        ASSERT_TRUE(module.run_until([] { return ModuleHarness::seen().size() == 5; }));

        struct Expect {
            int event;
            bool has_body;
            std::string body;
        } expected[] = {
            {TECH_E_BASIC, false, ""},     {TECH_E_BASIC, true, "abc"}, {42, false, ""},
            {TECH_E_MATCH_MAC, false, ""}, {-7, true, "\xe4"},
        };
        const auto &seen = ModuleHarness::seen();
        std::uint32_t now = ts::test::client::monotonic_seconds();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].event, expected[i].event) << "message " << i;
            EXPECT_EQ(seen[i].has_body, expected[i].has_body) << "message " << i;
            EXPECT_EQ(seen[i].body, expected[i].body) << "message " << i;
            EXPECT_LE(now - seen[i].start_sec, 1u) << "the window opened on arrival";
        }

        std::string log = module.log();
        EXPECT_EQ(module.log_count("dump recv msg body begin"), 2u) << "only bodies are dumped";
        EXPECT_TRUE(in_order(
            log, {"****** dump recv msg body begin, type: 0, len: 3 ******\r\n", "61 ", "62 ",
                  "63 ", "\r\n****** dump recv msg body end ******\r\n", "buf:abc \r\n"}));
        EXPECT_TRUE(in_order(log, {"****** dump recv msg body begin, type: -7, len: 3 ******\r\n",
                                   "e4 ", "00 ", "41 ", "body end", "buf:\xe4 \r\n"}));
        EXPECT_EQ(module.log_count("time_consume: 0s\n"), 5u);
        EXPECT_TRUE(peer.latest().messages.empty()) << "the library answers nothing itself";
        EXPECT_EQ(peer.module_connections(), 1u);
    });
}

// The body copy is NUL-terminated after exactly msg_len bytes.
TEST(Dispatch, BodyCopyEndsWithANul)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        std::string copy;
        ModuleHarness::on_event() = [&](int, void *body) {
            copy.assign(static_cast<const char *>(body), 4);
        };
        ASSERT_TRUE(deliver(module, peer, TECH_E_MATCH_IP, "abc"));
        EXPECT_EQ(copy, std::string("abc\0", 4));
    });
}

// After the callback of a detail event the minimum follows the directory it
// named; the callback itself still runs with the one computed before.
TEST(Dispatch, DetailEventSetsTheTechDirectoryAndTheMinimumAfterTheCallback)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/sys/kernel"));
        sb.lay_file(k_reserve_file, "4096\n");
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        struct Case {
            int event;
            std::string body;
            std::string after;  // the record written after the callback
        } cases[] = {
            {TECH_E_DETAIL, "/data/tech", "tech dir /data/tech set mini space: 1024.\r\n"},
            {TECH_E_BASIC, "/tmp/ignored", "tech dir /data/tech set mini space: 1024.\r\n"},
            {TECH_E_DETAIL, "/tmp/tech", "tech dir /tmp/tech set mini space: 6144.\r\n"},
            {TECH_E_DETAIL, "/srv/tech", "tech dir /srv/tech set mini space: 0.\r\n"},
        };
        for (const Case &c : cases) {
            std::size_t before = module.log_count(c.after);
            ASSERT_TRUE(deliver(module, peer, c.event, c.body));
            ASSERT_TRUE(module.run_until([&] { return module.log_count(c.after) > before; }))
                << c.body;
        }
        EXPECT_EQ(module.log_count("tech-support: get mini free size: 4096.\r\n"), 1u);
    });
}

TEST(MiniSpace, FollowsTheWordsOfThePathAndTheKernelReserve)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.tmpfs("/sys/kernel"));
        ts::test::TempDir root;
        ts::test::ScopedEnv tmpdir("TMPDIR", root.path());
        struct Case {
            const char *dir;
            std::optional<std::string> reserve;  // nullopt: no reserve directory
            int expected;
            const char *record;
        } cases[] = {
            {"/data/tech", "4096\n", 1024, nullptr},
            {"/tmp/datastore", "4096\n", 1024, nullptr},  // "data" is looked for first
            {"/var/tmp/tech", "4096\n", 6144, "get mini free size: 4096.\r\n"},
            {"/tmp/tech", "  77 kB\n", 2125, "get mini free size: 77.\r\n"},
            {"/tmp/tech", "", 2047, "tech-support: tech_module_get_mini_free_size read file fail"},
            {"/tmp/tech", std::nullopt, 2047,
             "tech-support: tech_module_get_mini_free_size can't open file, err:"},
            {"/tmp/tech", "2147483647\n", INT_MAX, "get mini free size: 2147483647.\r\n"},
            {"/srv/tech", "4096\n", 0, nullptr},
            {"", "4096\n", 0, nullptr},
        };
        std::string log_path = root.path() + "/mng/tech_support/.tech_ds_dbg.txt";
        for (const Case &c : cases) {
            sb.remove(k_reserve_file);
            sb.remove("/sys/kernel/kx_lowmem_killer");
            if (c.reserve)
                sb.lay_file(k_reserve_file, *c.reserve);
            ts::test::write_file(log_path, "");
            EXPECT_EQ(tech_module_set_mini_space(c.dir), c.expected) << c.dir;
            std::string log = ts::test::read_file(log_path).value_or("");
            EXPECT_NE(log.find(std::string("tech dir ") + c.dir +
                               " set mini space: " + std::to_string(c.expected) + ".\r\n"),
                      std::string::npos)
                << c.dir;
            if (c.record != nullptr) {
                EXPECT_NE(log.find(c.record), std::string::npos) << c.dir << ": " << log;
            }
        }
        ts::test::write_file(log_path, "");
        EXPECT_EQ(tech_module_set_mini_space(nullptr), -1);
        EXPECT_NE(ts::test::read_file(log_path).value_or("").find(
                      "): tech dir NULL set mini space null err.\r\n"),
                  std::string::npos);
    });
}

// Streams that break off. Each costs the connection, the callback is not
// called, and 5 seconds later the module connects again and takes events.
struct BrokenStream {
    // Also used as the test name's suffix, so it must be unique and made of letters and digits.
    const char *name;
    std::string bytes;   // sent after the registration record
    // If false the connection stays open and silent, and the receive ends by running out of
    // retries instead of by end of stream.
    bool then_close;     // the peer closes after sending
    std::string record;  // what the module logs
};

// Found by gtest through argument-dependent lookup, so a failure names the case and does not dump
// the struct's raw bytes.
void PrintTo(const BrokenStream &stream, std::ostream *out)
{
    *out << stream.name;
}

class DispatchBrokenStream : public ::testing::TestWithParam<BrokenStream> {};

// Type, then length, four bytes each in host byte order. The length is not tied to what follows,
// so a case can promise more than it sends.
std::string header(std::int32_t type, std::int32_t len)
{
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 4, &len, 4);
    return bytes;
}

TEST_P(DispatchBrokenStream, CostsTheConnectionWhichComesBack)
{
    const BrokenStream &param = GetParam();
    ts::test::run_in_sandbox([&](ts::test::Sandbox &) {
        ModuleHarness module;
        ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "pkg/mod"));
        ASSERT_TRUE(peer.send_raw(param.bytes));
        if (param.then_close)
            peer.close_module();
        // A stalled stream takes the receive's whole retry budget (11 s).
        ASSERT_TRUE(module.run_until([&] { return module.log_count(param.record) == 1; }, 15000))
            << module.log();
        EXPECT_TRUE(ModuleHarness::seen().empty());
        ASSERT_TRUE(module.run_until(
            [&] {
                return peer.module_connections() == 2 && peer.latest().registration.has_value();
            },
            8000));
        EXPECT_TRUE(peer.module_connection(0).closed);
        ASSERT_TRUE(deliver(module, peer, TECH_E_BASIC, "again"));
        EXPECT_EQ(ModuleHarness::seen().back().body, "again");
    });
}

// A close gives ret 0, the end of the stream; a stall gives ret -1 with errno 11, EAGAIN on Linux.
// ClosedMidBody and StalledBody promise 10 bytes and send 4. With INT_MAX, the length plus the
// closing NUL no longer fits an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchBrokenStream,
    ::testing::Values(BrokenStream{"ShortHeaderThenClose", "\x01\x02\x03", true,
                                   "peer socket may be closed, ret: 0, err: "},
                      BrokenStream{"ClosedMidBody", header(TECH_E_BASIC, 10) + "abcd", true,
                                   "peer socket may be closed, ret: 0, err: "},
                      BrokenStream{"LargestLengthThenClose", header(TECH_E_BASIC, INT_MAX), true,
                                   "peer socket may be closed, ret: 0, err: "},
                      BrokenStream{"StalledHeader", "\x01\x02\x03", false,
                                   "peer socket may be closed, ret: -1, err: 11("},
                      BrokenStream{"StalledBody", header(TECH_E_DETAIL, 10) + "/srv", false,
                                   "peer socket may be closed, ret: -1, err: 11("}),
    [](const ::testing::TestParamInfo<BrokenStream> &param) { return param.param.name; });

}  // namespace
