/*
 * Runs one client module inside a test and checks at the end which descriptors it left open. The
 * constructor sets up the root, TMPDIR and the event loop before taking its descriptor snapshot,
 * and the destructor compares against that snapshot. An event sent by the peer reaches the
 * callback while the loop runs; the callback appends it to a list, and deliver watches that list
 * grow. The list and the hook are static because the callback receives no context pointer, so they
 * are shared by the whole process and each new harness resets them.
 */
#include "module_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace ts::test::client {

ModuleHarness::ModuleHarness() : ModuleHarness(std::string()) {}

ModuleHarness::ModuleHarness(std::string root) : root_(std::move(root))
{
    if (root_.empty()) {
        temp_.emplace();
        root_ = temp_->path();
    }
    tmpdir_.emplace("TMPDIR", root_);
    master_ = kx_thread_master_create();
    EXPECT_NE(master_, nullptr);
    seen().clear();
    on_event() = nullptr;
    // Taken last, so that whatever creating the loop opened counts as already there and is not
    // blamed on the library.
    fds_before_ = ts::test::open_fds();
}

ModuleHarness::~ModuleHarness()
{
    int sockets = 0;
    for (int fd : new_fds(fds_before_)) {
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminator. Reading one byte less than the zeroed buffer holds keeps
        // the target a valid C string.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // A socket's link reads like "socket:[1234]", hence the prefix test. A descriptor whose
        // link cannot be read is reported as a failure too, with an empty target.
        if (n > 0 && std::strncmp(target, "socket:", 7) == 0)
            ++sockets;
        else
            ADD_FAILURE() << "left open by the library: descriptor " << fd << " " << target;
    }
    EXPECT_LE(sockets, 2) << "the module and the dump-file registration sockets at most";
    kx_thread_master_free(master_);
}

int ModuleHarness::register_as(const char *name)
{
    return tech_reg_service_callback(name, master_, &ModuleHarness::callback);
}

bool ModuleHarness::run_until(const std::function<bool()> &done, int timeout_ms)
{
    return ts::test::run_loop_until(master_, done, timeout_ms);
}

void ModuleHarness::run_for(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        // The cast drops fractions, so less than a millisecond left becomes 0. The cap of 50 on
        // the next line makes the loop look at the clock again between turns.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        kx_thread_run_once(master_, static_cast<int>(std::min<long long>(left, 50)));
    }
}

std::vector<SeenEvent> &ModuleHarness::seen()
{
    static std::vector<SeenEvent> events;
    return events;
}

std::function<void(int, void *)> &ModuleHarness::on_event()
{
    static std::function<void(int, void *)> hook;
    return hook;
}

int ModuleHarness::callback(TECH_EVENT event, void *body)
{
    SeenEvent seen_event;
    seen_event.event = static_cast<int>(event);
    // Recorded separately because a null body and an empty one both leave the string empty.
    seen_event.has_body = body != nullptr;
    if (body != nullptr)
        seen_event.body = static_cast<const char *>(body);
    seen_event.start_sec = g_detail_start_sec;
    seen().push_back(seen_event);
    // Calling an empty std::function throws, so the hook runs only when a test has set one.
    if (on_event())
        on_event()(static_cast<int>(event), body);
    return 0;
}

std::string ModuleHarness::log() const
{
    return ts::test::read_file(root_ + "/mng/tech_support/.tech_ds_dbg.txt").value_or("");
}

std::size_t ModuleHarness::log_count(std::string_view text) const
{
    std::string all = log();
    std::size_t count = 0;
    // Advancing by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

bool register_and_connect(ModuleHarness &module, ts::test::ServicePeer &peer, const char *name)
{
    if (module.register_as(name) != 0)
        return false;
    return module.run_until([&] { return peer.latest().registration.has_value(); });
}

bool deliver(ModuleHarness &module, ts::test::ServicePeer &peer, int type, std::string_view body)
{
    // Counted before sending, so events from earlier deliveries cannot satisfy the wait.
    std::size_t before = ModuleHarness::seen().size();
    if (!peer.send_event(type, body))
        return false;
    return module.run_until([&] { return ModuleHarness::seen().size() > before; });
}

std::vector<ts::test::PeerMessage> wait_messages(const ts::test::ServicePeer &peer,
                                                 std::size_t count, int timeout_ms)
{
    // The outcome of the wait is ignored: after a timeout the caller gets the messages that did
    // arrive, possibly fewer than count, and has to check the size.
    peer.wait_until([&] { return peer.latest().messages.size() >= count; }, timeout_ms);
    return peer.latest().messages;
}

std::uint32_t fresh_second()
{
    std::uint32_t now = monotonic_seconds();
    while (monotonic_seconds() == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return monotonic_seconds();
}

std::uint32_t monotonic_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec);
}

std::string registration_bytes(std::int32_t pid, std::int32_t tech_times, std::string_view name,
                               std::uint32_t reg_msg)
{
    // The zero fill matters: a short name is padded to its 32 bytes (8 to 39) and bytes 40 to 43
    // stay zero. A name of 32 characters fills its field with no NUL, and a longer one is cut.
    std::string bytes(48, '\0');
    std::memcpy(bytes.data(), &pid, 4);
    std::memcpy(bytes.data() + 4, &tech_times, 4);
    std::memcpy(bytes.data() + 8, name.data(), std::min<std::size_t>(name.size(), 32));
    std::memcpy(bytes.data() + 44, &reg_msg, 4);
    return bytes;
}

std::vector<int> new_fds(const std::vector<int> &before, const ts::test::ServicePeer *peer)
{
    // Without a peer this list is empty, and the sockets of any peer still alive in this process
    // are reported as new.
    std::vector<int> peers = peer != nullptr ? peer->descriptors() : std::vector<int>{};
    std::vector<int> added;
    for (int fd : ts::test::open_fds())
        if (std::find(before.begin(), before.end(), fd) == before.end() &&
            std::find(peers.begin(), peers.end(), fd) == peers.end())
            added.push_back(fd);
    return added;
}

}  // namespace ts::test::client
