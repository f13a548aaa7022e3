// One event end to end, with one call of the library failing on the way:
// the service sends it, the read handler takes the header and the body and
// calls the module's callback, which prints three buffers' worth and
// completes; a basic event's text goes to the service, a detail event's
// into its dump file below the tech directory. In the device sandbox,
// since the module registers.
//   basic | detail
// A receive that fails (not merely busy) or a body that cannot be allocated
// costs the connection: no callback, and the module reconnects 5 seconds
// later. A send that fails loses that flush or the completion, nothing
// else. A dump file that cannot be opened loses that flush (the next one
// opens it); a write that fails loses its flush; lack of space or memory
// turns the completion into no-space, with the tech directory. A read that
// cannot be armed again closes the connection after the event is answered.
// Afterwards the next event completes whole.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "client_module.h"
#include "driver.h"
#include "service_end.h"

namespace {

constexpr char k_name[] = "fault/event";
constexpr int k_event_ms = 4000;
constexpr int k_reconnect_ms = 7500;

bool busy(int error)
{
    return error == EAGAIN || error == EINTR;
}
bool resource(int error)
{
    return error == ENOMEM || error == ENOSPC;
}

struct Event {
    int type = TECH_E_BASIC;
    std::string body;
    std::string dump_dir;  // detail only
};

// Every dump file of the module, oldest first, one after the other.
std::string dump_content(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string content;
    for (const std::string &name : names)
        content += ts::test::driver::read_text(dir + "/" + name);
    return content;
}

bool registered_on_open(ts::test::driver::ModuleEnd &end)
{
    ts::test::driver::ModuleConnection *c = end.latest();
    return c != nullptr && c->open && c->registered;
}

// Sends the event on the latest connection and runs the loop until it is
// answered or the connection is gone.
ts::test::driver::Answer deliver(ts::test::driver::ModuleEnd &end, kx_thread_master *master,
                                 const Event &e)
{
    ts::test::driver::ModuleConnection *c = end.latest();
    const std::size_t from = c->types.size();
    end.send_event(e.type, e.body);
    ts::test::driver::run_until(
        master, end, [&] { return ts::test::driver::answer_from(*c, from).code >= 0 || !c->open; },
        k_event_ms);
    return ts::test::driver::answer_from(*c, from);
}

int completion_of(int type)
{
    return type == TECH_E_DETAIL ? TECH_E_DETAIL_COMPLETION : TECH_E_BASIC_COMPLETION;
}

void check_answered(ts::test::driver::Run &run, const Event &e, const ts::test::driver::Answer &a,
                    const std::string &dumped)
{
    const ts_fault_report &f = run.report();
    const std::vector<std::string> units = ts::test::driver::flush_units();
    // The completion, when the fault did not lose it.
    const bool socket_send =
        (run.hit("send", "socket:") || run.hit("write", "socket:")) && !busy(f.error);
    int removed = -1;
    if (e.type == TECH_E_BASIC) {
        std::vector<std::string> expected = units;
        expected.push_back("completion");
        std::vector<std::string> got = a.outputs;
        if (a.code == TECH_E_BASIC_COMPLETION)
            got.push_back("completion");
        run.expect(a.code == -1 || a.code == TECH_E_BASIC_COMPLETION,
                   "completion " + std::to_string(a.code));
        run.expect(socket_send
                       ? ts::test::driver::one_left_out(got, expected, removed) && removed >= 0
                       : got == expected,
                   "the answer lost " + std::to_string(expected.size() - got.size()) + " parts");
        return;
    }
    run.expect(a.outputs.empty(), "detail text reached the service");
    const bool open_fault = run.hit("open", "/details/") && f.error != EINTR;
    const bool write_fault =
        (run.hit("send", "/details/") || run.hit("write", "/details/")) && !busy(f.error);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < dumped.size(); at += 4096)
        got.push_back(dumped.substr(at, 4096));
    if (open_fault || write_fault) {
        run.expect(ts::test::driver::one_left_out(got, units, removed) &&
                       (open_fault ? removed == 0 : removed >= 0),
                   "the dump file holds " + std::to_string(dumped.size()) + " bytes");
    } else {
        run.expect(dumped == ts::test::driver::event_text(),
                   "the dump file holds " + std::to_string(dumped.size()) + " bytes");
    }
    if (socket_send) {
        run.expect(a.code == -1, "a completion came though its send failed");
        return;
    }
    const bool no_space = (open_fault || write_fault) && resource(f.error);
    run.expect(a.code == (no_space ? TECH_E_DETAIL_NOSPC : TECH_E_DETAIL_COMPLETION),
               "completion " + std::to_string(a.code));
    run.expect(a.body == (no_space ? e.body : ""), "completion body [" + a.body + "]");
}

}  // namespace

int main(int argc, char **argv)
{
    ts::test::driver::Run run;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "basic" && mode != "detail")
        return 3;
    ts::test::driver::ModuleEnd end;
    kx_thread_master *master = kx_thread_master_create();
    if (master == nullptr || ts::test::driver::register_module(k_name, master) != 0 ||
        !ts::test::driver::run_until(
            master, end, [&] { return registered_on_open(end); }, 1500))
        return 3;
    Event e;
    if (mode == "detail") {
        e.type = TECH_E_DETAIL;
        e.body = ts::test::driver::tmp_root() + "/tech";
        e.dump_dir = e.body + "/details/fault/event";
        for (const std::string &dir :
             {e.body, e.body + "/details", e.body + "/details/fault", e.dump_dir})
            if (::mkdir(dir.c_str(), 0777) != 0)
                return 3;
    } else {
        e.body = "basic-body";
    }

    ts::test::driver::ModuleConnection *first = end.latest();
    ts::test::driver::Answer a;
    run.faulted([&] { a = deliver(end, master, e); }, 0, [&](int fd) { return end.owns(fd); });
    const ts_fault_report &f = run.report();
    const bool lost_connection =
        (run.hit("recv", "socket:") && !busy(f.error)) || run.hit("calloc");
    if (lost_connection) {
        run.expect(ts::test::driver::seen_events().empty(),
                   "the callback ran for a broken message");
        run.expect(!first->open && a.code == -1 && a.outputs.empty(), "the connection stayed");
    } else {
        run.expect(ts::test::driver::seen_events() == std::vector<int>{e.type},
                   "the callback did not run once");
        check_answered(run, e, a, e.dump_dir.empty() ? "" : dump_content(e.dump_dir));
        run.expect(first->open != run.hit("kx_thread_insert_read"),
                   first->open ? "the connection stayed without a read armed"
                               : "the connection was lost");
    }
    if (!first->open)
        run.expect(ts::test::driver::run_until(
                       master, end, [&] { return registered_on_open(end); }, k_reconnect_ms),
                   "no reconnection");

    const std::string before = e.dump_dir.empty() ? "" : dump_content(e.dump_dir);
    ts::test::driver::Answer next = deliver(end, master, e);
    const std::string after = e.dump_dir.empty() ? "" : dump_content(e.dump_dir);
    run.expect(next.code == completion_of(e.type) &&
                   (e.dump_dir.empty() ? next.outputs == ts::test::driver::flush_units()
                                       : after == before + ts::test::driver::event_text()),
               "the next event did not complete whole");
    return run.finish();
}
