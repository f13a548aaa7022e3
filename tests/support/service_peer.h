// A small tech-support service for tests: it listens on the real module
// socket and the real dump-file registration socket below a temporary root,
// reads each module's 48-byte registration record and the output and
// completion messages that follow, collects the TLV records of dump-file
// registrations, and sends events to the module.
//
// The peer runs its own thread, so the module's event loop can run on the
// test's thread (run_loop_until) or in another process. Everything the peer
// has seen is read through snapshots; every member may be called from any
// one thread other than the peer's own.
#pragma once

#include <techsupport/kx_thread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ts::test {

// The registration record as it arrived.
struct PeerRegistration {
    std::string raw;  // the 48 bytes
    std::int32_t pid = 0;
    std::int32_t tech_times = 0;
    std::string module_name;  // up to its first NUL
    std::uint32_t reg_msg = 0;
};

// One message from the module after its record: output (type 0) or a
// completion (7, 8, 9).
struct PeerMessage {
    std::int32_t type = 0;
    std::string body;
};

// One connection to the module socket, as seen so far.
struct PeerConnection {
    std::optional<PeerRegistration> registration;
    std::vector<PeerMessage> messages;
    bool closed = false;  // ended by either side
};

// One TLV record from the dump-file registration socket.
struct PeerRecord {
    std::uint16_t type = 0;
    std::string value;
    std::string raw;  // header and value as received
};

class ServicePeer {
public:
    struct Options {
        bool module_socket = true;  // listen on ".tech_mdl_listen"
        bool dump_socket = true;    // listen on ".tech_listen"
    };

    // Listens below root (the TMPDIR the module uses), creating
    // root/mng/tech_support when missing. Fails the test when it cannot.
    explicit ServicePeer(const std::string &root);
    ServicePeer(const std::string &root, Options options);
    ~ServicePeer();
    ServicePeer(const ServicePeer &) = delete;
    ServicePeer &operator=(const ServicePeer &) = delete;

    const std::string &module_socket_path() const { return module_path_; }
    const std::string &dump_socket_path() const { return dump_path_; }

    // Snapshots of what arrived so far.
    std::size_t module_connections() const;
    PeerConnection module_connection(std::size_t index) const;
    // The connection accepted last; an empty one when there is none.
    PeerConnection latest() const;
    std::size_t dump_connections() const;
    std::vector<PeerRecord> dump_records() const;

    // Send on the module connection accepted last: an event header with the
    // body's length and the body, a header with any length and no body, or
    // raw bytes. False when there is no open connection or the send fails.
    bool send_event(std::int32_t type, std::string_view body = {});
    bool send_header(std::int32_t type, std::int32_t len);
    bool send_raw(std::string_view bytes);

    // Closes the module connection accepted last, or every open dump-file
    // connection; returns when the peer's thread has done it.
    void close_module();
    void close_dump_connections();
    // Stops listening and removes both socket files: from now on nobody
    // answers at either path.
    void stop_listening();

    // The descriptors the peer holds open now (listeners, connections, its
    // wake-up), so that a test can tell them from the module's.
    std::vector<int> descriptors() const;

    // Waits, without running any loop, until done() holds (checked whenever
    // something arrives) or timeout_ms pass. Returns done().
    bool wait_until(const std::function<bool()> &done, int timeout_ms) const;

private:
    struct Conn;
    enum class Request { none, close_module, close_dumps, stop_listening };

    void run();
    void serve_request();
    void accept_on(int listener, bool module);
    void read_from(Conn &conn);
    void parse_module(Conn &conn);
    void parse_dump(Conn &conn);
    void close_conn(Conn &conn);
    void request(Request what);
    bool send_bytes(std::string_view bytes);

    std::string module_path_;
    std::string dump_path_;
    int module_listener_ = -1;
    int dump_listener_ = -1;
    int wake_fd_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Conn *> conns_;            // owned; module and dump connections
    std::vector<PeerConnection> modules_;  // by order of acceptance
    std::vector<PeerRecord> records_;
    std::size_t dump_count_ = 0;
    Request pending_ = Request::none;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs the module's loop in slices until done() holds or timeout_ms pass.
// Returns done().
bool run_loop_until(kx_thread_master *master, const std::function<bool()> &done, int timeout_ms);

}  // namespace ts::test
