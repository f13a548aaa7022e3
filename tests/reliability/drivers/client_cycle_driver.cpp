// The connection cycle of a registered module, with one call of the library
// failing on the way; in the device sandbox, since registration lays out
// the storage table.
//   start:     registration and the first connection attempt (socket,
//              connect, the registration record, the read armed);
//   reconnect: the service closes the connection, and the library notices,
//              queues its reconnection timer and connects again.
// A registration fails only when the storage table's last source or the
// start event fails, and a second call then succeeds. An attempt that
// fails on the way closes its socket and tries again 5 seconds later; a
// reconnection timer that cannot be queued leaves the module disconnected
// for good. Otherwise the record arrives on the first attempt. Afterwards
// (unless disconnected for good) the next event completes whole.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "client_module.h"
#include "driver.h"
#include "service_end.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char k_name[] = "fault/cycle";
constexpr int k_attempt_ms = 1500;
// Two attempts 5 seconds apart, and the slack of a retried receive.
constexpr int k_two_cycles_ms = 12500;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool busy(int error)
{
    return error == EAGAIN || error == EINTR;
}

// Whether the fault broke a connection attempt: no socket, no connection,
// no record, or no read armed.
bool attempt_broken(const ts::test::driver::Run &run)
{
    const ts_fault_report &f = run.report();
    return run.hit("socket", "(new socket)") || (run.hit("connect") && f.error != EINTR) ||
           ((run.hit("send", "socket:") || run.hit("write", "socket:")) && !busy(f.error)) ||
           run.hit("kx_thread_insert_read");
}

bool registered_on_open(ts::test::driver::ModuleEnd &end)
{
    ts::test::driver::ModuleConnection *c = end.latest();
    return c != nullptr && c->open && c->registered;
}

// Sockets open in this process.
std::size_t open_sockets()
{
    std::vector<std::string> fds = ts::test::driver::open_descriptors();
    return static_cast<std::size_t>(
        std::count_if(fds.begin(), fds.end(), [](const std::string &fd) {
            return fd.find(" -> socket:") != std::string::npos;
        }));
}

void expect_record(ts::test::driver::Run &run, ts::test::driver::ModuleEnd &end)
{
    const ts::svc::Registration &r = end.latest()->registration;
    run.expect(r.pid == ::getpid() && r.tech_times == 1 && r.name == k_name && r.mask == 0,
               "the registration record is not the module's: " + r.name);
}

// The next event goes through whole: three flushes and the completion.
void expect_next_event(ts::test::driver::Run &run, ts::test::driver::ModuleEnd &end,
                       kx_thread_master *master)
{
    ts::test::driver::ModuleConnection *c = end.latest();
    const std::size_t from = c->types.size();
    run.expect(end.send_event(TECH_E_BASIC, "next"), "the next event could not be sent");
    ts::test::driver::run_until(
        master, end, [&] { return ts::test::driver::answer_from(*c, from).code >= 0; }, 3000);
    ts::test::driver::Answer a = ts::test::driver::answer_from(*c, from);
    run.expect(a.code == TECH_E_BASIC_COMPLETION && a.outputs == ts::test::driver::flush_units(),
               "the next event did not complete whole (completion " + std::to_string(a.code) +
                   ", " + std::to_string(a.outputs.size()) + " outputs)");
}

int start(ts::test::driver::Run &run, ts::test::driver::ModuleEnd &end, kx_thread_master *master)
{
    int r = -2;
    Clock::time_point began;
    run.faulted(
        [&] {
            began = Clock::now();
            r = ts::test::driver::register_module(k_name, master);
            if (r == 0)
                ts::test::driver::run_until(
                    master, end, [&] { return registered_on_open(end); }, k_attempt_ms);
        },
        1, [&](int fd) { return end.owns(fd); });
    const ts_fault_report &f = run.report();
    // The storage table's last source (its other sources give way to the
    // next one), or the start event.
    const bool refused =
        (run.hit("fopen") && std::strcmp(f.target, "/etc/fsui_config/fsui_cli") == 0) ||
        run.hit("kx_thread_insert_event");
    run.expect(r == (refused ? -1 : 0), "registration returned " + std::to_string(r));
    if (r != 0) {
        run.expect(ts::test::driver::register_module(k_name, master) == 0,
                   "the second registration failed");
        began = Clock::now();
    }
    const bool broken = r == 0 && attempt_broken(run);
    if (!broken) {
        ts::test::driver::run_until(
            master, end, [&] { return registered_on_open(end); }, k_attempt_ms);
        run.expect(registered_on_open(end) && end.connections() == 1,
                   "no record on the first attempt");
    } else {
        run.expect(!(registered_on_open(end) && end.connections() == 1),
                   std::string("the first attempt went through despite ") + f.call);
        ts::test::driver::run_until(
            master, end, [&] { return registered_on_open(end); }, k_two_cycles_ms);
        const double waited = seconds_since(began);
        run.expect(registered_on_open(end), "no reconnection after the failed attempt");
        run.expect(waited > 4.5 && waited < 7.5,
                   "reconnected " + std::to_string(waited) + " s after the failed attempt");
    }
    if (registered_on_open(end)) {
        expect_record(run, end);
        expect_next_event(run, end, master);
    }
    return run.finish();
}

int reconnect(ts::test::driver::Run &run, ts::test::driver::ModuleEnd &end,
              kx_thread_master *master)
{
    if (ts::test::driver::register_module(k_name, master) != 0 ||
        !ts::test::driver::run_until(
            master, end, [&] { return registered_on_open(end); }, k_attempt_ms))
        return 3;
    Clock::time_point closed;
    run.faulted(
        [&] {
            closed = Clock::now();
            end.close_latest();
            ts::test::driver::run_until(
                master, end, [&] { return registered_on_open(end); }, k_two_cycles_ms);
        },
        1, [&](int fd) { return end.owns(fd); });
    const double waited = seconds_since(closed);
    if (run.hit("kx_thread_insert_timer")) {
        // Disconnected for good: no attempt, and no socket kept.
        run.expect(end.connections() == 1, "a reconnection came without a timer");
        run.expect(open_sockets() == 1,
                   "the library still holds a socket: " + std::to_string(open_sockets() - 1));
        return run.finish();
    }
    const bool broken = attempt_broken(run);
    run.expect(registered_on_open(end), "no reconnection");
    const double low = broken ? 9.5 : 4.5, high = broken ? 12.5 : 7.5;
    run.expect(waited > low && waited < high, "reconnected after " + std::to_string(waited) + " s");
    // The listener, and both ends of the one connection.
    run.expect(open_sockets() == 3, "sockets open: " + std::to_string(open_sockets()));
    if (registered_on_open(end)) {
        expect_record(run, end);
        expect_next_event(run, end, master);
    }
    return run.finish();
}

}  // namespace

int main(int argc, char **argv)
{
    ts::test::driver::Run run;
    const std::string mode = argc > 1 ? argv[1] : "";
    ts::test::driver::ModuleEnd end;
    kx_thread_master *master = kx_thread_master_create();
    if (master == nullptr || (mode != "start" && mode != "reconnect"))
        return 3;
    return mode == "start" ? start(run, end, master) : reconnect(run, end, master);
}
