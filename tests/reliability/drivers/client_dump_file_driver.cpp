// A dump-file registration of a module that has its name, with one call of
// the library failing on the way.
//   socket:   the service listens on its registration socket;
//   fallback: nobody listens, so every line goes to the shared list.
// A socket that cannot be made, a connect that fails or a send that fails
// (not merely busy) sends the line to the shared list instead; the call
// returns 0 either way. The list's lock that cannot be taken loses the
// line and returns -1; a list that cannot be written loses it and returns
// 0. The lock is always free afterwards, and the next registration goes
// through: over the socket when it listens, else into the list.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "service_end.h"

namespace {

constexpr char k_name[] = "fault/dump";
constexpr char k_first[] = "/var/log/fault-first.log";
constexpr char k_next[] = "/var/log/fault-next.log";

bool busy(int error)
{
    return error == EAGAIN || error == EINTR;
}

std::string line_of(const char *file)
{
    return std::string(file) + "," + k_name;
}

}  // namespace

int main(int argc, char **argv)
{
    ts::test::driver::Run run;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "socket" && mode != "fallback")
        return 3;
    ts::test::driver::make_runtime_dir();
    std::optional<ts::test::driver::DumpEnd> end;
    if (mode == "socket")
        end.emplace();
    // The module has its name: registrations go out at once.
    std::strcpy(g_tech_mdl_name, k_name);
    const std::string list = ts::test::driver::tmp_root() + "/mng/tech_support/.tech_dump.txt";

    int r = -2;
    run.faulted([&] { r = tech_module_reg_dump_file(k_first); }, end ? 1 : 0);
    const ts_fault_report &f = run.report();
    const bool socket_lost =
        end && (run.hit("socket", "(new socket)") || (run.hit("connect") && f.error != EINTR) ||
                ((run.hit("send", "socket:") || run.hit("write", "socket:")) && !busy(f.error)));
    const bool to_list = !end || socket_lost;
    const bool lock_lost = to_list && ((run.hit("open", ".tech_dump.lock") && f.error != EINTR) ||
                                       run.hit("fcntl", ".tech_dump.lock"));
    const bool write_lost =
        to_list && !lock_lost &&
        ((run.hit("open", ".tech_dump.txt") && f.error != EINTR) ||
         run.hit("fcntl", ".tech_dump.txt") ||  // the open clearing O_NONBLOCK again
         ((run.hit("write", ".tech_dump.txt") || run.hit("send", ".tech_dump.txt")) &&
          !busy(f.error)));
    const std::string listed = ts::test::driver::read_text(list);
    const std::string line = line_of(k_first);
    run.expect(r == (lock_lost ? -1 : 0), "result " + std::to_string(r));
    const bool in_list = to_list && !lock_lost && !write_lost;
    run.expect(listed == (in_list ? line + "\n" : ""), "list [" + listed + "]");
    if (end)
        run.expect(end->records() ==
                       (to_list ? std::vector<std::string>{} : std::vector<std::string>{line}),
                   "records at the service: " + std::to_string(end->records().size()));
    run.expect(ts::test::driver::dump_list_lock_is_free(), "the list's lock is still held");

    const std::size_t records_before = end ? end->records().size() : 0;
    const std::string listed_before = ts::test::driver::read_text(list);
    run.expect(tech_module_reg_dump_file(k_next) == 0, "the next registration failed");
    if (end)
        run.expect(end->records().size() == records_before + 1 &&
                       end->records().back() == line_of(k_next) &&
                       ts::test::driver::read_text(list) == listed_before,
                   "the next registration did not reach the service");
    else
        run.expect(ts::test::driver::read_text(list) == listed_before + line_of(k_next) + "\n",
                   "the next registration is not in the list");
    return run.finish();
}
