// A registration through the shared dump-file list: the list's lock taken,
// one line appended, the lock released by closing its descriptor, with one
// call of the library failing on the way. The line is in the list exactly
// when both steps reported success; a failure of the diagnostic log changes
// neither result; afterwards the lock is free for another process and the
// next registration is appended.
#include <techsupport/tech_client.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "driver.h"

namespace {

constexpr char k_first[] = "/var/log/first.log,pkg/mod";
constexpr char k_next[] = "/var/log/next.log,pkg/mod";

struct Registration {
    int lock = -2;   // tech_ds_lock_dumpfile's result
    int write = -2;  // tech_ds_write_dumpfile's, -2 when the lock was refused
};

Registration register_line(const char *line)
{
    Registration r;
    r.lock = tech_ds_lock_dumpfile();
    if (r.lock >= 0) {
        r.write = tech_ds_write_dumpfile(line, std::strlen(line));
        ::close(r.lock);
    }
    return r;
}

// What the fault should have done to each step. Calls the library repeats
// on EINTR, or on EAGAIN for the writes, succeed on the next try.
struct Expected {
    bool lock_ok = true;
    bool write_ok = true;
    int error_slot = -1;  // g_tech_ds_errno afterwards
};

Expected expected_of(const ts::test::driver::Run &run)
{
    Expected e;
    const ts_fault_report &f = run.report();
    if (!f.injected || run.hit(nullptr, ".tech_ds_dbg.txt"))
        return e;
    // fcntl meets the lock file when the lock is set, and each file when
    // its open clears O_NONBLOCK again: then the open fails.
    if (run.hit("mkdir") || run.hit("fcntl", ".tech_dump.lock") ||
        (run.hit("open", ".tech_dump.lock") && f.error != EINTR)) {
        e.lock_ok = e.write_ok = false;
    } else if ((run.hit("open", ".tech_dump.txt") && f.error != EINTR) ||
               run.hit("fcntl", ".tech_dump.txt")) {
        e.write_ok = false;
    } else if (run.hit("write", ".tech_dump.txt") && f.error != EINTR && f.error != EAGAIN) {
        e.write_ok = false;
        if (f.error == ENOMEM || f.error == ENOSPC)
            e.error_slot = f.error;
    }
    return e;
}

}  // namespace

int main()
{
    ts::test::driver::Run run;
    const std::string list = ts::test::driver::tmp_root() + "/mng/tech_support/.tech_dump.txt";
    Registration first;
    run.faulted([&] { first = register_line(k_first); });

    const Expected e = expected_of(run);
    run.expect((first.lock >= 0) == e.lock_ok, "lock result " + std::to_string(first.lock));
    if (first.lock >= 0)
        run.expect((first.write == 0) == e.write_ok, "write result " + std::to_string(first.write));
    run.expect(g_tech_ds_errno == e.error_slot,
               "g_tech_ds_errno is " + std::to_string(g_tech_ds_errno));
    const std::string line = std::string(k_first) + "\n";
    const bool listed = first.lock >= 0 && first.write == 0;
    run.expect(ts::test::driver::read_text(list) == (listed ? line : ""),
               "list after the faulted registration: [" + ts::test::driver::read_text(list) + "]");

    run.expect(ts::test::driver::dump_list_lock_is_free(),
               "the lock is still held after its descriptor was closed");
    Registration next = register_line(k_next);
    run.expect(next.lock >= 0 && next.write == 0, "the next registration failed");
    run.expect(ts::test::driver::read_text(list) == (listed ? line : "") + k_next + "\n",
               "list after the next registration: [" + ts::test::driver::read_text(list) + "]");
    return run.finish();
}
