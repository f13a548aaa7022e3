// The two ends of the module socket for the client benchmarks. The module
// side is connected through tech_service_init on a loop of the benchmark's
// own, without registration (which would initialise the device's storage
// table); the service side runs in a second process, pinned to its own
// processor, and does what the module process asks over a command pipe.
// Raw baselines get their own connections to the same process.
#pragma once

#include <techsupport/kx_thread.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ts::bench::client {

struct Cpus {
    int module = 2;
    int service = 3;
};

// --module-cpu=N --service-cpu=M; both fall back to 0 and 1 when the
// machine has fewer processors.
Cpus parse_cpus(int argc, char **argv);

class ServiceLink {
public:
    enum Conn : int { library = 0, raw = 1, stdio = 2 };

    // Points TMPDIR at a scratch root, connects the library's module socket
    // on master, and starts the service process pinned to cpus.service.
    // Exits the benchmark with a message when any of it fails.
    ServiceLink(kx_thread_master *master, const Cpus &cpus);
    ~ServiceLink();
    ServiceLink(const ServiceLink &) = delete;
    ServiceLink &operator=(const ServiceLink &) = delete;

    // The module's ends of the raw and stdio connections (Unix stream
    // sockets, like the library's).
    int raw_fd() const { return raw_fd_; }
    int stdio_fd() const { return stdio_fd_; }

    // The service sends an event header (no body) on conn.
    void send_event(Conn conn, std::int32_t type);
    // The service reads bytes bytes from conn; wait() returns once it has,
    // or once nothing has come for five seconds, since a sender that gave
    // text up will not send the rest.
    void expect_bytes(Conn conn, std::uint64_t bytes);
    // The service sends count 8-byte headers on conn, each after reading the
    // 8-byte answer to the one before; wait() returns after the last answer.
    void ping(Conn conn, std::uint64_t count);
    // Waits for the service to finish the last command; returns the bytes
    // of an expect_bytes that never came (0 for the other commands).
    std::uint64_t wait();

private:
    void command(int op, Conn conn, std::uint64_t value);

    pid_t service_ = -1;
    int command_fd_ = -1;
    int done_fd_ = -1;
    int raw_fd_ = -1;
    int stdio_fd_ = -1;
};

}  // namespace ts::bench::client
