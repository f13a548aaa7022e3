// One record across a Unix socket with the support routines: a listening
// socket, a client socket connected to it, a complete send and a complete
// receive, with one call of the library failing on the way. A socket that
// cannot be made, or a connect that is refused, ends the transfer with -1; a
// send or receive that is busy or interrupted is tried again after a pause
// and completes; a send short of buffers fails and a receive short of them
// returns less than the record; a mode switch that fails is passed over.
// Afterwards a new transfer carries the record whole.
#include <techsupport/tech_client.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "driver.h"

namespace {

constexpr int k_record = 48;

struct Transfer {
    int listen = -1;
    int client = -1;
    int connect = -1;
    int send = -1;
    int recv = -1;
    bool whole = false;  // the record arrived as sent
};

// Runs the whole transfer and closes every descriptor it opened.
Transfer transfer(const std::string &path)
{
    Transfer t;
    std::array<char, k_record> sent{}, got{};
    for (int i = 0; i < k_record; ++i)
        sent[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 26);
    t.listen = tech_ds_sock_listen(path.c_str());
    if (t.listen < 0)
        return t;
    t.client = tech_ds_sock_unix();
    if (t.client >= 0) {
        t.connect = tech_ds_sock_connect(t.client, path.c_str());
        const int server = t.connect == 0 ? tech_ds_sock_accept(t.listen) : -1;
        if (server >= 0) {
            t.send = tech_ds_sock_send(t.client, sent.data(), k_record);
            if (t.send == k_record)
                t.recv = tech_ds_sock_recv(server, got.data(), k_record);
            t.whole = t.recv == k_record && got == sent;
            ::close(server);
        }
        ::close(t.client);
    }
    ::close(t.listen);
    return t;
}

bool busy(int error)
{
    return error == EAGAIN || error == EINTR;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    const std::string path = ts::test::driver::tmp_root() + "/transfer.sock";
    Transfer t;
    run.faulted([&] { t = transfer(path); });

    const ts_fault_report &f = run.report();
    const std::string results = "listen " + std::to_string(t.listen) + ", client " +
                                std::to_string(t.client) + ", connect " +
                                std::to_string(t.connect) + ", send " + std::to_string(t.send) +
                                ", recv " + std::to_string(t.recv);
    if (run.hit("socket")) {
        run.expect(t.listen < 0 || t.client < 0, "a socket was made: " + results);
    } else if (run.hit("connect") && f.error != EINTR) {
        run.expect(t.connect == -1, "connected: " + results);
    } else if (run.hit("send") && !busy(f.error)) {
        run.expect(t.send == -1 && t.recv == -1, "sent: " + results);
    } else if (run.hit("recv") && !busy(f.error)) {
        run.expect(t.recv >= 0 && t.recv < k_record, "received: " + results);
    } else {
        run.expect(t.whole, "the record did not arrive whole: " + results);
    }
    run.expect(transfer(path).whole, "the next transfer failed");
    return run.finish();
}
