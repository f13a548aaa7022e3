// tech_ds_sock_send_nbk of 4096-byte chunks on a Unix stream socket against
// raw send(2) of the same chunks, the reader draining the socket in a second
// process. Writer and reader are pinned to the processors given on the
// command line (--writer-cpu=N --reader-cpu=M). The library must make sure
// the socket is non-blocking on every call, which costs one fcntl(F_GETFL)
// when it already is; two more lines show that this is all it adds: the same
// sends against fcntl(F_GETFL) + send, and tech_ds_sock_nbk on a socket that
// is already non-blocking against a single fcntl(F_GETFL) (no second call).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <techsupport/tech_client.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratch_root.h"
#include "side_by_side.h"
#include "stream_io.h"

namespace {

constexpr std::size_t k_chunk = 4096;
constexpr int k_socket_buffer = 4 << 20;  // ample, so that a pause of the library stays rare

struct Cpus {
    int writer = 2;
    int reader = 3;
};

Cpus parse_cpus(int argc, char **argv)
{
    const Cpus defaults;
    const ts::bench::CpuPair p = ts::bench::parse_cpu_pair(
        argc, argv, "--writer-cpu=", "--reader-cpu=", {defaults.writer, defaults.reader});
    return {p.first, p.second};
}

// The reader: drains everything, then reports how many bytes it saw.
[[noreturn]] void run_reader(int fd, int report_fd, int cpu)
{
    if (!ts::bench::pin_to_cpu(cpu))
        std::fprintf(stderr, "reader: cannot pin to processor %d\n", cpu);
    static char buf[1 << 20];
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            total += static_cast<unsigned long long>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (::write(report_fd, &total, sizeof total) != sizeof total)
        ::_exit(1);
    ::_exit(0);
}

// A complete raw send of one chunk on the non-blocking socket: wait for room
// when it is full, as any careful caller of send(2) must. With read_flags,
// the descriptor's status flags are read first, as the least that making
// sure of the non-blocking mode can cost.
bool raw_send_chunk(int fd, const char *chunk, bool read_flags)
{
    if (read_flags)
        ::fcntl(fd, F_GETFL);
    std::size_t done = 0;
    while (done < k_chunk) {
        ssize_t n = ::send(fd, chunk + done, k_chunk - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const Cpus cpus = parse_cpus(argc, argv);
    ts::bench::ScratchRoot root;

    int sv[2];
    int report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        std::perror("socketpair");
        return 1;
    }
    if (::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &k_socket_buffer, sizeof k_socket_buffer) !=
        0)
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &k_socket_buffer, sizeof k_socket_buffer);

    std::fflush(nullptr);
    const pid_t reader = ::fork();
    if (reader < 0) {
        std::perror("fork");
        return 1;
    }
    if (reader == 0) {
        ::close(sv[0]);
        ::close(report[0]);
        run_reader(sv[1], report[1], cpus.reader);
    }
    ::close(sv[1]);
    ::close(report[1]);
    if (!ts::bench::pin_to_cpu(cpus.writer))
        std::fprintf(stderr, "writer: cannot pin to processor %d\n", cpus.writer);

    const int fd = sv[0];
    tech_ds_sock_nbk(fd);
    char chunk[k_chunk];
    for (std::size_t i = 0; i < sizeof chunk; ++i)
        chunk[i] = static_cast<char>(i * 31);
    unsigned long long sent = 0;
    int failures = 0;

    auto library_sends = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (tech_ds_sock_send_nbk(fd, chunk, k_chunk) == static_cast<int>(k_chunk))
                sent += k_chunk;
            else
                ++failures;
        }
    };
    auto raw_sends = [&](bool read_flags) {
        return [&, read_flags](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                if (raw_send_chunk(fd, chunk, read_flags))
                    sent += k_chunk;
                else
                    ++failures;
            }
        };
    };
    const ts::bench::Comparison send_cmp =
        ts::bench::side_by_side(20000, 21, library_sends, raw_sends(false));
    const ts::bench::Comparison floor_cmp =
        ts::bench::side_by_side(20000, 21, library_sends, raw_sends(true));

    const ts::bench::Comparison mode_cmp = ts::bench::side_by_side(
        200000, 21,
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                tech_ds_sock_nbk(fd);
        },
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                ::fcntl(fd, F_GETFL);
        });

    ::shutdown(fd, SHUT_WR);
    unsigned long long received = 0;
    if (::read(report[0], &received, sizeof received) != sizeof received)
        received = 0;
    int status = 0;
    ::waitpid(reader, &status, 0);
    ::close(fd);

    const std::string log =
        ts::bench::read_text(root.path() + "/mng/tech_support/.tech_ds_dbg.txt");

    std::printf("socket benchmark: writer on processor %d, reader process on processor %d\n",
                cpus.writer, cpus.reader);
    ts::bench::report("4096-byte chunks: tech_ds_sock_send_nbk vs raw send", send_cmp, "throughput",
                      ">= 0.9");
    ts::bench::report("the same vs raw fcntl(F_GETFL) + send", floor_cmp, "throughput",
                      "about 1.0: nothing beyond the mode check");
    ts::bench::report("tech_ds_sock_nbk when already set vs one fcntl(F_GETFL)", mode_cmp, "time",
                      "about 1.0: one system call");
    std::printf("bytes sent %llu, received by the reader %llu, failed sends %d, "
                "library pauses %d, partial writes %d\n",
                sent, received, failures, ts::bench::count_in(log, "write file fail"),
                ts::bench::count_in(log, "write err ret"));
    return sent == received && failures == 0 ? 0 : 1;
}
