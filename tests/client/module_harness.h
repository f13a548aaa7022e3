// One module for a test: a private temporary root (TMPDIR), the stand-in
// event loop, a callback that records every event it is handed, and the
// library's diagnostic log to read back. Registration initialises the
// storage table, which creates device directories, so a harness lives in
// the device sandbox (ts::test::run_in_sandbox); each sandboxed child is a
// fresh copy of the process, with the library's state still unset.
#pragma once

#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_peer.h"
#include "test_files.h"

namespace ts::test::client {

// One call of the module's callback.
struct SeenEvent {
    int event = 0;
    bool has_body = false;
    std::string body;             // up to the copy's terminating NUL
    std::uint32_t start_sec = 0;  // g_detail_start_sec during the call
};

class ModuleHarness {
public:
    // root: the temporary root; by default a fresh TempDir.
    ModuleHarness();
    explicit ModuleHarness(std::string root);
    ~ModuleHarness();
    ModuleHarness(const ModuleHarness &) = delete;
    ModuleHarness &operator=(const ModuleHarness &) = delete;

    // On destruction the harness checks what the library left open since
    // the harness was made: at most the module socket and the dump-file
    // registration socket, which stay open by design, and never a file.
    // Destroy test-side descriptors and peers first.

    const std::string &root() const { return root_; }
    kx_thread_master *master() const { return master_; }

    // tech_reg_service_callback with the recording callback.
    int register_as(const char *name);

    // Runs the loop until done() or timeout_ms.
    bool run_until(const std::function<bool()> &done, int timeout_ms = 5000);
    // Runs the loop for ms milliseconds whatever happens.
    void run_for(int ms);

    // Every callback call so far, in order.
    static std::vector<SeenEvent> &seen();
    // Called inside the callback after the call is recorded (body may be
    // null), for tests that print or complete from the callback.
    static std::function<void(int event, void *body)> &on_event();

    // The diagnostic log so far, and the number of times text occurs in it.
    std::string log() const;
    std::size_t log_count(std::string_view text) const;

private:
    static int callback(TECH_EVENT event, void *body);

    std::optional<ts::test::TempDir> temp_;
    std::string root_;
    std::optional<ts::test::ScopedEnv> tmpdir_;
    kx_thread_master *master_ = nullptr;
    std::vector<int> fds_before_;
};

// Registers the module as name and runs its loop until peer has its
// registration record.
bool register_and_connect(ModuleHarness &module, ts::test::ServicePeer &peer, const char *name);
// Sends an event and runs the loop until the callback has seen it.
bool deliver(ModuleHarness &module, ts::test::ServicePeer &peer, int type,
             std::string_view body = {});
// Waits until the latest connection holds count messages; returns them.
std::vector<ts::test::PeerMessage> wait_messages(const ts::test::ServicePeer &peer,
                                                 std::size_t count, int timeout_ms = 3000);

// The seconds of the window's clock (CLOCK_MONOTONIC), low 32 bits, as
// g_detail_start_sec holds them.
std::uint32_t monotonic_seconds();
// Waits for the monotonic clock's next second and returns it, so that what
// follows has most of a second before the seconds change again.
std::uint32_t fresh_second();

// The 48 registration bytes a module sends for these values.
std::string registration_bytes(std::int32_t pid, std::int32_t tech_times, std::string_view name,
                               std::uint32_t reg_msg);

// Descriptors open now that were not in before, leaving out those of peer
// (when given): what the library holds open.
std::vector<int> new_fds(const std::vector<int> &before,
                         const ts::test::ServicePeer *peer = nullptr);

}  // namespace ts::test::client
