// A module whose threads write experience-collection texts while its
// event-loop thread answers events: the library's one supported use from
// several threads. Every event is answered whole and every collection text
// lands whole, once, in order per thread. Run under ThreadSanitizer by
// make test-tsan.
#include <gtest/gtest.h>

#include <techsupport/tech_client.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection_files.h"
#include "module_harness.h"
#include "sandbox.h"
#include "service_peer.h"
#include "test_files.h"

namespace {

using ts::test::client::deliver;
using ts::test::client::ModuleHarness;
using ts::test::client::register_and_connect;
using ts::test::client::wait_messages;

constexpr int k_threads = 8;
constexpr int k_events = 20;

std::string text_of(int event, int line)
{
    return "event " + std::to_string(event) + " line " + std::to_string(line) + " " +
           std::string(static_cast<std::size_t>(40 + line % 50),
                       static_cast<char>('a' + line % 26)) +
           "\n";
}

TEST(Threads, CollectionThreadsBesideTheLoopThreadLoseNothing)
{
    ts::test::run_in_sandbox([](ts::test::Sandbox &) {
        ModuleHarness module;
        ts::test::ServicePeer peer(module.root());
        ASSERT_TRUE(register_and_connect(module, peer, "thr/loop"));
        const std::string tech_dir = module.root() + "/tech";
        for (const std::string &dir : {tech_dir, tech_dir + "/details", tech_dir + "/details/thr",
                                       tech_dir + "/details/thr/loop"})
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::string printed;
        // Answers both kinds of event alike, with 60 lines and then the completion, while the
        // threads started below write their collection texts.
        ModuleHarness::on_event() = [&](int event, void *) {
            for (int line = 0; line < 60; ++line)
                tech_module_msg_output("%s", text_of(event, line).c_str());
            tech_module_msg_deal_completion();
        };
        for (int line = 0; line < 60; ++line)
            printed += text_of(TECH_E_BASIC, line);

        std::atomic<bool> stop{false};
        // Each thread writes its own slot only, and the vector keeps its size, so the slots need
        // no lock. They are read after the joins, which make the final counts visible here.
        std::vector<long> written(k_threads, 0);
        std::vector<std::thread> threads;
        threads.reserve(k_threads);
        // t is captured by value, since the loop changes it while threads already started still
        // use theirs.
        for (int t = 0; t < k_threads; ++t)
            threads.emplace_back([&, t] {
                for (long n = 0; !stop; ++n) {
                    tech_collect_dump("T %d %ld\n", t, n);
                    written[static_cast<std::size_t>(t)] = n + 1;
                }
            });
        // A running total, not a count per event: wait_messages is asked for 3, then 4, then 7,
        // and so on up to 10 * 3 + 10 * 1 = 40. Waiting for it each time keeps one event's
        // messages from mixing with the next event's.
        std::size_t expected_messages = 0;
        for (int e = 0; e < k_events; ++e) {
            const int event = e % 2 == 0 ? TECH_E_BASIC : TECH_E_DETAIL;
            ASSERT_TRUE(deliver(module, peer, event, event == TECH_E_DETAIL ? tech_dir : ""));
            // A basic event: its text in two messages and the completion; a
            // detail event: the completion alone.
            expected_messages += event == TECH_E_BASIC ? 3 : 1;
            ASSERT_EQ(wait_messages(peer, expected_messages).size(), expected_messages)
                << "event " << e;
        }
        stop = true;
        for (std::thread &t : threads)
            t.join();

        std::vector<ts::test::PeerMessage> messages = peer.latest().messages;
        std::string basic;
        int basic_completions = 0, detail_completions = 0;
        for (const ts::test::PeerMessage &m : messages) {
            basic += m.type == 0 ? m.body : "";
            basic_completions += m.type == TECH_E_BASIC_COMPLETION;
            detail_completions += m.type == TECH_E_DETAIL_COMPLETION;
        }
        EXPECT_EQ(basic_completions, k_events / 2);
        EXPECT_EQ(detail_completions, k_events / 2);
        std::string all_basic;
        for (int e = 0; e < k_events / 2; ++e)
            all_basic += printed;
        EXPECT_EQ(basic, all_basic);

        // The detail events' text, in their dump files one after the other.
        std::string dumped, all_detail;
        std::vector<std::string> dumps;
        for (const auto &entry :
             std::filesystem::directory_iterator(tech_dir + "/details/thr/loop"))
            dumps.push_back(entry.path().string());
        // directory_iterator gives no particular order. The comparison below takes the order of
        // the names as the order in which the dumps were written.
        std::sort(dumps.begin(), dumps.end());
        for (const std::string &f : dumps)
            dumped += ts::test::read_file(f).value_or("");
        for (int e = 0; e < k_events / 2; ++e)
            for (int line = 0; line < 60; ++line)
                all_detail += text_of(TECH_E_DETAIL, line);
        EXPECT_EQ(dumped, all_detail);

        // Every collection text once, whole, in order per thread.
        std::map<int, long> next;
        // Has to match the whole line, so two texts run together on one line fail.
        static const std::regex k_text("T ([0-9]+) ([0-9]+)");
        const std::string root = module.root() + "/exper_collect";
        for (const std::string &f : ts::test::reliability::collection_files(root, "/thr/loop/")) {
            std::istringstream in(ts::test::read_file(root + "/" + f).value_or(""));
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(line, m, k_text)) << f << ": [" << line << "]";
                // A thread's first number is 0, the value a new map entry starts with, and each
                // match moves the expectation on by one. After 0 and 1 only 2 is accepted: another
                // 1 is a duplicate, a 3 means a lost or overtaken text.
                ASSERT_EQ(std::stol(m[2]), next[std::stoi(m[1])]++) << f;
            }
        }
        // The loop above cannot notice texts missing from the end of a thread's sequence. A thread
        // that wrote 500 texts must have brought next to 500 as well.
        for (int t = 0; t < k_threads; ++t)
            EXPECT_EQ(next[t], written[static_cast<std::size_t>(t)]) << "thread " << t;
    });
}

}  // namespace
