#include "service_link.h"

#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_root.h"
#include "side_by_side.h"
#include "stream_io.h"
#include "wire/protocol.h"

namespace ts::bench::client {
namespace {

using ts::bench::read_full;
using ts::bench::write_full;

// serve() handles any value other than the first two as a ping.
enum op : int { op_send_event = 1, op_expect_bytes = 2, op_ping = 3 };

// Crosses the pipe as raw bytes, which works because both ends are the same forked program. conn
// directly indexes the descriptors in serve(), so it must be 0, 1 or 2.
struct Command {
    int op;
    int conn;
    // Event type, byte count or number of pings, depending on op.
    std::uint64_t value;
};

// What the service answers when a command is done (no padding to send).
struct Done {
    std::uint64_t ok;       // 1, or 0 when the command failed
    std::uint64_t missing;  // bytes that expect_bytes did not see
};

// A sender that has sent nothing for this long has given the rest up: the
// expected bytes will not come, and the run ends with what did.
constexpr int k_idle_limit_ms = 5000;

[[noreturn]] void fail(const char *what)
{
    std::perror(what);
    std::exit(1);
}

// Reads and drops bytes bytes as fast as they come, waiting only when none
// are there; returns in missing how many did not come before the sender
// fell idle. False on an error or end of stream.
bool discard(int fd, std::uint64_t bytes, std::uint64_t &missing)
{
    static char sink[1 << 16];
    while (bytes > 0) {
        std::size_t want = bytes < sizeof sink ? static_cast<std::size_t>(bytes) : sizeof sink;
        ssize_t n = ::recv(fd, sink, want, MSG_DONTWAIT);
        if (n > 0) {
            bytes -= static_cast<std::uint64_t>(n);
            continue;
        }
        // End of stream counts as failure because bytes are still owed here. EAGAIN and EINTR go
        // on to the poll, which returns at once if data has arrived meanwhile.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, k_idle_limit_ms);
        // The limit starts afresh with each poll, so a slow but steady sender is never cut off. If
        // 1000 bytes are still owed after five idle seconds, missing becomes 1000 and the command
        // still succeeds.
        if (polled == 0)
            break;
        if (polled < 0 && errno != EINTR)
            return false;
    }
    missing = bytes;
    return true;
}

bool send_bytes(int fd, const std::string &bytes)
{
    return write_full(fd, bytes.data(), bytes.size());
}

[[noreturn]] void serve(const int (&conns)[3], int command_fd, int done_fd, int cpu)
{
    if (!ts::bench::pin_to_cpu(cpu))
        std::fprintf(stderr, "service: cannot pin to processor %d\n", cpu);
    Command cmd{};
    while (read_full(command_fd, &cmd, sizeof cmd)) {
        int fd = conns[cmd.conn];
        bool ok = true;
        std::uint64_t missing = 0;
        if (cmd.op == op_send_event) {
            ok = send_bytes(fd, ts::svc::encode_message(static_cast<std::int32_t>(cmd.value), {}));
        } else if (cmd.op == op_expect_bytes) {
            ok = discard(fd, cmd.value, missing);
        } else {
            // The event is made once: the pings measure the round trip only.
            const std::string event = ts::svc::encode_message(ts::svc::kBasic, {});
            char answer[ts::svc::kHeaderSize];
            for (std::uint64_t i = 0; ok && i < cmd.value; ++i)
                ok = send_bytes(fd, event) && read_full(fd, answer, sizeof answer);
        }
        const Done done{ok ? 1U : 0U, missing};
        if (!write_full(done_fd, &done, sizeof done) || !ok)
            ::_exit(1);
    }
    ::_exit(0);
}

int listen_at(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the copy below includes the terminating null.
    if (path.size() >= sizeof addr.sun_path)
        fail("module socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0)
        fail("listening on the module socket");
    return fd;
}

ts::bench::ScratchRoot &scratch_root()
{
    static ts::bench::ScratchRoot root;
    return root;
}

}  // namespace

Cpus parse_cpus(int argc, char **argv)
{
    const Cpus defaults;
    const ts::bench::CpuPair p = ts::bench::parse_cpu_pair(
        argc, argv, "--module-cpu=", "--service-cpu=", {defaults.module, defaults.service});
    return {p.first, p.second};
}

ServiceLink::ServiceLink(kx_thread_master *master, const Cpus &cpus)
{
    const std::string dir = scratch_root().path() + "/mng/tech_support";
    std::filesystem::create_directories(dir);
    int listener = listen_at(dir + "/.tech_mdl_listen");

    // The library's own connection cycle: connect, registration record, read armed.
    kx_thread start{};
    start.master = master;
    if (tech_service_init(&start) != 0)
        fail("tech_service_init");
    int conns[3] = {::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1, -1};
    ::close(listener);
    unsigned char record[ts::svc::kRegistrationSize];
    if (conns[0] < 0 || !read_full(conns[0], record, sizeof record))
        fail("the registration record");

    int raw_pair[2], stdio_pair[2], command[2], done[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw_pair) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio_pair) != 0 ||
        ::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
        fail("the benchmark's connections");
    conns[raw] = raw_pair[1];
    conns[stdio] = stdio_pair[1];

    std::fflush(nullptr);
    service_ = ::fork();
    if (service_ < 0)
        fail("fork");
    if (service_ == 0) {
        for (int fd : {raw_pair[0], stdio_pair[0], command[1], done[0]})
            ::close(fd);
        serve(conns, command[0], done[1], cpus.service);
    }
    for (int fd : {conns[0], raw_pair[1], stdio_pair[1], command[0], done[1]})
        ::close(fd);
    raw_fd_ = raw_pair[0];
    stdio_fd_ = stdio_pair[0];
    command_fd_ = command[1];
    done_fd_ = done[0];
    if (!ts::bench::pin_to_cpu(cpus.module))
        std::fprintf(stderr, "module: cannot pin to processor %d\n", cpus.module);
}

// Closing the command pipe is what tells the child to stop, so it has to come before waitpid.
ServiceLink::~ServiceLink()
{
    ::close(command_fd_);
    int status = 0;
    ::waitpid(service_, &status, 0);
    for (int fd : {done_fd_, raw_fd_, stdio_fd_})
        ::close(fd);
}

void ServiceLink::command(int op, Conn conn, std::uint64_t value)
{
    Command cmd{op, conn, value};
    if (!write_full(command_fd_, &cmd, sizeof cmd))
        fail("command to the service");
}

void ServiceLink::send_event(Conn conn, std::int32_t type)
{
    // serve() narrows the value back to 32 bits, which restores the type.
    command(op_send_event, conn, static_cast<std::uint64_t>(type));
}

void ServiceLink::expect_bytes(Conn conn, std::uint64_t bytes)
{
    command(op_expect_bytes, conn, bytes);
}

void ServiceLink::ping(Conn conn, std::uint64_t count)
{
    command(op_ping, conn, count);
}

// Answers arrive in command order, so this takes the one for the oldest command not yet waited
// for. A failed command ends the benchmark.
std::uint64_t ServiceLink::wait()
{
    Done done{};
    if (!read_full(done_fd_, &done, sizeof done) || done.ok != 1)
        fail("the service process");
    return done.missing;
}

}  // namespace ts::bench::client
