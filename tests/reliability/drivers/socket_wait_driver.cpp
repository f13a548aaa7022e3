// Complete writes and receives that wait for a slow peer, with one call of
// the library failing on the way: 32 KiB written with tech_ds_write into a
// socket with a 4096-byte send buffer that a peer drains in pieces, then a
// 48-byte record received with tech_ds_sock_recv that the peer sends in two
// halves. Every fault here is one the loops ride out, so both transfers
// arrive whole. What each costs: a busy attempt that poll can wait out, or
// a poll cut short by a signal, costs no pause; an interrupted attempt
// pauses one whole second with its record; a poll that fails sleeps out its
// second, which then counts as a pause with its record. Nothing takes more
// than that one second.
#include <techsupport/tech_client.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "driver.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t k_payload = 32 << 10;
constexpr std::size_t k_piece = 4096;
constexpr int k_record = 48;

struct Transfers {
    int write = -2;
    int recv = -2;
    bool written_whole = false;  // the peer read exactly what was written
    bool received_whole = false;
    double seconds = 0;
};

std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('A' + i % 26);
    return data;
}

// The peer's reads and sends are the driver's own: the shim does not count them.
std::string drain(int fd, std::size_t total)
{
    std::this_thread::sleep_for(20ms);
    std::string got;
    char chunk[k_piece];
    while (got.size() < total) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(5ms);
    }
    return got;
}

void send_in_halves(int fd, const std::string &record)
{
    const std::size_t half = record.size() / 2;
    (void)!::write(fd, record.data(), half);
    std::this_thread::sleep_for(20ms);
    (void)!::write(fd, record.data() + half, record.size() - half);
}

// Runs both transfers and closes every descriptor it opened.
Transfers transfer()
{
    Transfers t;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return t;
    const int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    const auto start = std::chrono::steady_clock::now();

    const std::string data = pattern(k_payload);
    std::string drained;
    std::thread reader([&] { drained = drain(sv[1], data.size()); });
    t.write = tech_ds_write(sv[0], data.data(), static_cast<int>(data.size()));
    if (t.write != static_cast<int>(data.size()))
        ::shutdown(sv[0], SHUT_WR);  // the reader is not left waiting for the rest
    reader.join();
    t.written_whole = drained == data;

    const std::string record = pattern(k_record);
    std::thread sender([&] { send_in_halves(sv[1], record); });
    std::array<char, k_record> got{};
    t.recv = tech_ds_sock_recv(sv[0], got.data(), k_record);
    sender.join();
    t.received_whole = t.recv == k_record && std::string(got.data(), got.size()) == record;

    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(sv[0]);
    ::close(sv[1]);
    return t;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    const std::string log = ts::test::driver::tmp_root() + "/mng/tech_support/.tech_ds_dbg.txt";
    Transfers t;
    run.faulted([&] { t = transfer(); });

    const ts_fault_report &f = run.report();
    const std::string results = "write " + std::to_string(t.write) + ", recv " +
                                std::to_string(t.recv) + ", " + std::to_string(t.seconds) + " s";
    run.expect(t.written_whole && t.received_whole, "a transfer was not whole: " + results);

    const std::size_t pauses =
        ts::test::driver::occurrences(ts::test::driver::read_text(log), "file fail");
    const bool slept = f.injected && (f.error == EINTR ? !run.hit("poll") : run.hit("poll"));
    run.expect(pauses == (slept ? 1U : 0U),
               std::to_string(pauses) + " pause records; expected " + (slept ? "1" : "none"));
    if (slept)
        run.expect(t.seconds >= 0.9, "the pause was shorter than a second: " + results);
    run.expect(t.seconds < 3.0, "more than the one second a fault may cost: " + results);

    run.expect(transfer().written_whole, "the next transfer failed");
    return run.finish();
}
