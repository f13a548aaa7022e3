// Output and completion against a real peer: 4096-byte messages split at
// the buffer's end, the 200-second window, completion codes 7, 8 and 9, the
// detail dump file below a prepared tech directory, and the texts that
// several operations record.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"
#include "test_files.h"

namespace {

using ts::test::PeerMessage;
using ts::test::ServicePeer;
using ts::test::client::deliver;
using ts::test::client::fresh_second;
using ts::test::client::ModuleHarness;
using ts::test::client::register_and_connect;
using ts::test::client::wait_messages;

// Has to be called inside the sandboxed child, because the library logs the process id of the
// process it runs in.
std::string pid_text()
{
    return std::to_string(::getpid());
}

// The files of dir, by name.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as one without files. Names come
    // in readdir's order, so callers look at files[0] only after checking that there is just one.
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *entry = ::readdir(d))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        ::closedir(d);
    }
    return names;
}

// Whether the peer's messages are `count` in all, the last of them the
// completion `code` carrying `body`: how every event of these tests ends.
testing::AssertionResult ends_with_completion(const std::vector<PeerMessage> &messages,
                                              std::size_t count, int code,
                                              std::string_view body = {})
{
    // Emptiness is tested on its own because back() on an empty vector is undefined, which a count
    // of 0 would otherwise let through.
    if (messages.empty() || messages.size() != count)
        return testing::AssertionFailure() << messages.size() << " messages, not " << count;
    const PeerMessage &last = messages.back();
    if (last.type != code)
        return testing::AssertionFailure()
               << "the last message has type " << last.type << ", not the completion " << code;
    if (last.body != body)
        return testing::AssertionFailure()
               << "the completion carries \"" << last.body << "\", not \"" << body << "\"";
    return testing::AssertionSuccess();
}

// The same, once the peer's latest connection holds `count` messages.
testing::AssertionResult ends_with_completion(const ServicePeer &peer, std::size_t count, int code,
                                              std::string_view body = {})
{
    // The wait ends at the timeout if too few messages come, and the comparison then reports how
    // many there were.
    return ends_with_completion(wait_messages(peer, count), count, code, body);
}

// A connected module that has received one event.
struct Session {
    // The order matters: the peer needs the module's root to start, and it is destroyed first, so
    // its descriptors are gone when the harness counts what is still open.
    ModuleHarness module;
    ServicePeer peer{module.root()};

    // Returns true only after the callback has seen the event, so output calls that follow belong
    // to it.
    bool start(const char *name, int event, std::string_view body = {})
    {
        return register_and_connect(module, peer, name) && deliver(module, peer, event, body);
    }
};

TEST(Output, TenTextsOf500GiveOne4096MessageThenTheRestAndTheCompletion)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_BASIC));
        std::string all;
        for (int i = 0; i < 10; ++i) {
            std::string text(500, static_cast<char>('a' + i));
            all += text;
            tech_module_msg_output("%s", text.c_str());
            if (i == 7) {
                EXPECT_FALSE(
                    s.peer.wait_until([&] { return !s.peer.latest().messages.empty(); }, 200))
                    << "4000 characters stay buffered";
            }
            if (i == 8) {
                auto messages = wait_messages(s.peer, 1);
                ASSERT_EQ(messages.size(), 1u) << "the ninth call fills the buffer";
                EXPECT_EQ(messages[0].type, 0);
                EXPECT_EQ(messages[0].body, all.substr(0, 4096));
            }
        }
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 3);
        ASSERT_TRUE(ends_with_completion(messages, 3, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(messages[1].type, 0);
        EXPECT_EQ(messages[1].body, all.substr(4096));
        EXPECT_EQ(messages[1].body.size(), 904u);
    });
}

TEST(Output, ExactFillIsSentAtOnceAndLeavesTheBufferEmpty)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_MATCH_IPV6));
        std::string all;
        for (int i = 0; i < 8; ++i) {
            std::string text(511, static_cast<char>('a' + i));
            all += text;
            tech_module_msg_output("%s", text.c_str());
        }
        tech_module_msg_output("%s", "12345678");
        all += "12345678";
        auto messages = wait_messages(s.peer, 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].body, all);
        tech_module_msg_deal_completion();
        EXPECT_TRUE(ends_with_completion(s.peer, 2, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(s.module.log_count("): no msg in func: tech_module_msg_output_deal, line: "), 1u);
    });
}

TEST(Output, TextsAreCutTo511AndAFormatNulEndsThem)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_BASIC));
        std::string long_text(700, 'x');
        tech_module_msg_output("%s", long_text.c_str());
        tech_module_msg_output("ab%cdef", '\0');
        tech_module_msg_output("%%d stays %s", "text");
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 2);
        ASSERT_TRUE(ends_with_completion(messages, 2, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(messages[0].body, std::string(511, 'x') + "ab" + "%d stays text");
    });
}

// Texts that their format ends early with a NUL ("%c" of 0), many of them
// reaching past the end of a message when counted whole: each counts only
// up to its NUL, so the messages split where the cut texts make them, with
// nothing of what followed a NUL. A text that starts with its NUL is none.
// The messages are those of the Part's algorithm, run here on the cut texts.
TEST(Output, TextsCutByTheirNulSplitTheMessagesWhereTheCutTextsDo)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_BASIC));
        std::vector<std::string> expected;
        std::string pending;
        auto expect_text = [&](const std::string &text) {
            const std::size_t room = 4096 - pending.size();
            if (text.size() < room) {
                pending += text;
                return;
            }
            expected.push_back(pending + text.substr(0, room));
            pending = text.substr(room);
        };
        for (int i = 0; i < 60; ++i) {
            const std::string plain((37 * i) % 400 + 1, static_cast<char>('a' + i % 26));
            tech_module_msg_output("%s", plain.c_str());
            expect_text(plain);
            const std::string kept((53 * i) % 480 + 1, static_cast<char>('A' + i % 26));
            const std::string dropped((71 * i) % 300 + 1, '#');
            tech_module_msg_output("%s%c%s", kept.c_str(), '\0', dropped.c_str());
            expect_text(kept.substr(0, 511));
            if (i % 10 == 0)
                tech_module_msg_output("%c%s", '\0', dropped.c_str());
        }
        if (!pending.empty())
            expected.push_back(pending);
        tech_module_msg_deal_completion();
        ASSERT_GE(expected.size(), 5u);
        auto messages = wait_messages(s.peer, expected.size() + 1);
        ASSERT_TRUE(ends_with_completion(messages, expected.size() + 1, TECH_E_BASIC_COMPLETION));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(messages[i].type, 0);
            EXPECT_EQ(messages[i].body, expected[i]) << "message " << i;
        }
        EXPECT_EQ(s.module.log_count("): no msg in func: tech_module_msg_output, line: "), 6u);
    });
}

TEST(Output, NullFormatAndNoEventAreRecordedAndSendNothing)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(register_and_connect(s.module, s.peer, "pkg/mod"));
        // No event yet: the window is opened by hand, the event is none.
        g_detail_start_sec = ts::test::client::monotonic_seconds();
        tech_module_msg_output(nullptr);
        EXPECT_EQ(s.module.log_count("): no msg in func: tech_module_msg_output, line: "), 1u);
        tech_module_msg_output("orphan");
        tech_module_msg_output_deal();
        EXPECT_EQ(
            s.module.log_count("): wrong event[-1] in func: tech_module_msg_output_deal, line: "),
            1u);
        tech_module_msg_deal_completion();
        EXPECT_EQ(s.module.log_count(
                      "): wrong event[-1] in func: tech_module_msg_deal_completion, line: "),
                  1u);
        // What follows shows that nothing went out before it.
        ASSERT_TRUE(deliver(s.module, s.peer, TECH_E_BASIC));
        tech_module_msg_output("after");
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 2);
        ASSERT_TRUE(ends_with_completion(messages, 2, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(messages[0].body, "after");
    });
}

TEST(Output, CompletionTwiceSendsOneCompletion)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_MATCH_MAC));
        tech_module_msg_deal_completion();
        tech_module_msg_deal_completion();
        EXPECT_EQ(s.module.log_count("wrong event[-1] in func: tech_module_msg_deal_completion"),
                  1u);
        ASSERT_TRUE(deliver(s.module, s.peer, TECH_E_BASIC));
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 2);
        ASSERT_TRUE(ends_with_completion(messages, 2, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(messages[0].type, TECH_E_BASIC_COMPLETION);
    });
}

// The window: output 200 seconds after the event's arrival is accepted,
// 201 seconds after it is dropped together with what was buffered; the
// completion is not bound to it.
TEST(Output, WindowClosesAfter200Seconds)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_BASIC));
        tech_module_msg_output("early ");
        std::uint32_t now = fresh_second();
        g_detail_start_sec = now - 200;
        tech_module_msg_output("at 200 ");
        now = fresh_second();
        g_detail_start_sec = now - 201;
        tech_module_msg_output("at 201");
        tech_module_msg_deal_completion();
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_BASIC_COMPLETION))
            << "nothing but the completion";

        ASSERT_TRUE(deliver(s.module, s.peer, TECH_E_BASIC));
        now = fresh_second();
        g_detail_start_sec = now - 200;
        tech_module_msg_output("at 200");
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 3);
        ASSERT_TRUE(ends_with_completion(messages, 3, TECH_E_BASIC_COMPLETION));
        EXPECT_EQ(messages[1].body, "at 200");
        EXPECT_EQ(s.module.log_count("no msg in func"), 1u) << "the dropped call logs nothing";
    });
}

TEST(Output, BannerPrintsTheNameAsText)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_BASIC));
        tech_format_module_name_printf(nullptr);
        tech_format_module_name_printf("%d%s");
        tech_format_module_name_printf(std::string(40, 'n').c_str());
        tech_module_msg_deal_completion();
        auto messages = wait_messages(s.peer, 2);
        ASSERT_TRUE(ends_with_completion(messages, 2, TECH_E_BASIC_COMPLETION));
        const std::string dashes(18, '-');
        auto banner = [&](const std::string &name) {
            return "\r\n" + dashes + " " + name + " " + dashes + "\r\n";
        };
        EXPECT_EQ(messages[0].body,
                  banner("unknown") + banner("%d%s") + banner(std::string(32, 'n')));
    });
}

// Detail output goes into the dump file below the prepared tech directory,
// without headers, and the completion is code 8 without a body.
TEST(DetailOutput, IsWrittenToTheDumpFileOfTheEvent)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.lay_dir("/srv/tech/details/pkg/mod"));
        Session s;
        std::vector<int> before = ts::test::open_fds();
        std::time_t started = std::time(nullptr);
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_DETAIL, "/srv/tech"));
        std::string all;
        for (int i = 0; i < 12; ++i) {
            std::string text = std::string(400, static_cast<char>('a' + i)) + "\n";
            all += text;
            tech_module_msg_output("%s", text.c_str());
        }
        EXPECT_EQ(ts::test::client::new_fds(before, &s.peer).size(), 2u) << "socket and dump file";
        tech_module_msg_deal_completion();
        std::time_t finished = std::time(nullptr);
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_COMPLETION))
            << "detail output never goes on the socket";

        auto files = files_in("/srv/tech/details/pkg/mod");
        ASSERT_EQ(files.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(files[0], m, std::regex("mod_([0-9]{14})\\.log"))) << files[0];
        std::string stamp = m[1];
        auto local = [](std::time_t t) {
            char text[16];
            std::tm tm{};
            ::localtime_r(&t, &tm);
            std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
            return std::string(text);
        };
        EXPECT_GE(stamp, local(started));
        EXPECT_LE(stamp, local(finished));
        EXPECT_EQ(ts::test::read_file("/srv/tech/details/pkg/mod/" + files[0]).value_or(""), all);
        EXPECT_EQ(
            s.module.log_count("): dump file /srv/tech/details/pkg/mod/" + files[0] + ".\r\n"), 1u);
        EXPECT_EQ(ts::test::client::new_fds(before, &s.peer).size(), 1u)
            << "the dump file is closed";
    });
}

// Past the window the open dump file is closed and the text dropped; the
// completion still reports code 8.
TEST(DetailOutput, ClosedWindowClosesTheDumpFile)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.lay_dir("/srv/tech/details/pkg/mod"));
        Session s;
        std::vector<int> before = ts::test::open_fds();
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_DETAIL, "/srv/tech"));
        tech_module_msg_output("kept\n");
        tech_module_msg_output_deal();
        EXPECT_EQ(ts::test::client::new_fds(before, &s.peer).size(), 2u);
        g_detail_start_sec = fresh_second() - 201;
        tech_module_msg_output("dropped\n");
        EXPECT_EQ(ts::test::client::new_fds(before, &s.peer).size(), 1u);
        tech_module_msg_deal_completion();
        auto files = files_in("/srv/tech/details/pkg/mod");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ts::test::read_file("/srv/tech/details/pkg/mod/" + files[0]).value_or(""),
                  "kept\n");
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_COMPLETION));
    });
}

// A detail event whose dump file cannot be made writes no file (never one
// by a cut path) and still completes with code 8; each flush tries again
// and records its failure. A module name without a "/" names no file; a
// dump file path longer than its 512-byte buffer is refused, never cut.
TEST(DetailOutput, DumpFileThatCannotBeMadeWritesNothing)
{
    const std::string long_tech =
        "/srv/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(70, 'c');
    ASSERT_EQ(long_tech.size(), 477u);
    struct Case {
        const char *what;
        const char *name;
        std::string tech;
    } cases[] = {{"a name without a slash", "standalone", "/srv/tech"},
                 {"a path that would not fit", "pkg/mod", long_tech}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ts::test::run_in_sandbox([&](ts::test::Sandbox &sb) {
            const std::string module_dir = c.tech + "/details/" + c.name;
            ASSERT_TRUE(sb.lay_dir(module_dir));
            Session s;
            ASSERT_TRUE(s.start(c.name, TECH_E_DETAIL, c.tech));
            tech_module_msg_output("lost");
            tech_module_msg_output_deal();
            tech_module_msg_output("lost again");
            tech_module_msg_deal_completion();
            EXPECT_EQ(s.module.log_count("failed in func: tech_module_open_dump_file"), 2u);
            EXPECT_EQ(s.module.log_count("failed in func: tech_module_msg_output_deal"), 2u);
            EXPECT_TRUE(files_in(module_dir).empty());
            EXPECT_EQ(files_in(c.tech + "/details").size(), 1u) << "nothing beside the directory";
            EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_COMPLETION));
        });
    }
}

// The dump file is deleted during the event: the next flush notices, and
// the rest of the event's detail output is dropped, not written to a new
// file.
TEST(DetailOutput, DumpFileDeletedMidEventDropsTheRest)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.lay_dir("/srv/tech/details/pkg/mod"));
        Session s;
        std::vector<int> before = ts::test::open_fds();
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_DETAIL, "/srv/tech"));
        tech_module_msg_output("first");
        tech_module_msg_output_deal();
        auto files = files_in("/srv/tech/details/pkg/mod");
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(::unlink(("/srv/tech/details/pkg/mod/" + files[0]).c_str()), 0);
        tech_module_msg_output("second");
        tech_module_msg_output_deal();
        EXPECT_EQ(ts::test::client::new_fds(before, &s.peer).size(), 1u)
            << "the vanished file is closed";
        tech_module_msg_output("third");
        tech_module_msg_deal_completion();
        EXPECT_TRUE(files_in("/srv/tech/details/pkg/mod").empty());
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_COMPLETION));
        EXPECT_EQ(s.module.log_count("dump file /srv/tech/details/pkg/mod/"), 1u) << "opened once";
    });
}

// Too little space in the tech directory's file system: the text is
// dropped, the record shows the space left as a whole number, and the
// completion is code 9 with the tech directory as its body. The next detail
// event starts clean again.
TEST(DetailOutput, TooLittleSpaceEndsWithNoSpaceAndTheTechDirectory)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        // "data" in the path: 1024 (x 1000 bytes) must stay free, more than
        // the whole file system has.
        ASSERT_TRUE(sb.tmpfs("/srv/data-small", 512 * 1024));
        ASSERT_TRUE(sb.lay_dir("/srv/data-small/details/pkg/mod"));
        ASSERT_TRUE(sb.lay_dir("/srv/roomy/details/pkg/mod"));
        Session s;
        ASSERT_TRUE(s.start("pkg/mod", TECH_E_DETAIL, "/srv/data-small"));
        unsigned long left = tech_module_cal_dir_left_size("/srv/data-small");
        EXPECT_LT(left, 1024u);
        tech_module_msg_output("%s", std::string(100, 'x').c_str());
        tech_module_msg_deal_completion();
        EXPECT_EQ(s.module.log_count("tech-ds-lib(" + pid_text() + ": pkg/mod) cal dir size: " +
                                     std::to_string(left) + ", errno: "),
                  1u);
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_NOSPC, "/srv/data-small"));
        EXPECT_EQ(g_tech_ds_errno, -1) << "reset by the completion";
        for (const std::string &file : files_in("/srv/data-small/details/pkg/mod"))
            EXPECT_EQ(ts::test::file_size("/srv/data-small/details/pkg/mod/" + file), 0);

        ASSERT_TRUE(deliver(s.module, s.peer, TECH_E_DETAIL, "/srv/roomy"));
        tech_module_msg_output("fits");
        tech_module_msg_deal_completion();
        EXPECT_TRUE(ends_with_completion(s.peer, 2, TECH_E_DETAIL_COMPLETION));
    });
}

TEST(DetailOutput, SysmonCompletionCarriesTheDumpFilePath)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &sb) {
        ASSERT_TRUE(sb.lay_dir("/srv/tech/details/sysmon/collector"));
        Session s;
        ASSERT_TRUE(s.start("sysmon/collector", TECH_E_DETAIL, "/srv/tech"));
        tech_module_msg_output("cpu 3%%\n");
        tech_module_msg_deal_completion();
        auto files = files_in("/srv/tech/details/sysmon/collector");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(ends_with_completion(s.peer, 1, TECH_E_DETAIL_COMPLETION,
                                         "/srv/tech/details/sysmon/collector/" + files[0]))
            << "the path's bytes, no NUL";
    });
}

// Needs neither a module nor a sandbox, as both calls end before any directory is measured.
TEST(DetailOutput, LeftSizeOfNothingPassesEverySpaceTest)
{
    // ULONG_MAX is the largest value the type holds, so no check for less than some required space
    // can succeed on it.
    EXPECT_EQ(tech_module_cal_dir_left_size(nullptr), ULONG_MAX);
    EXPECT_EQ(tech_module_cal_dir_left_size("/nonexistent/techsupport/dir"), ULONG_MAX);
}

}  // namespace
