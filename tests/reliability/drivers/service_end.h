// The service's end of the client's two sockets, for the fault drivers: it
// listens on the module socket or the dump-file registration socket below
// $TMPDIR, and runs on the driver's own thread between slices of the
// module's event loop, so that none of its calls is the library's (the
// shim counts only those). What the module sends is cut by the service's
// own decoders.
#pragma once

#include <techsupport/kx_thread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace ts::test::driver {

// One connection to the module socket, as seen so far.
struct ModuleConnection {
    int fd = -1;
    bool open = true;
    bool registered = false;
    ts::svc::Registration registration;
    std::vector<std::int32_t> types;  // of the messages after the record
    std::vector<std::string> bodies;  // the same messages' bodies
    ts::svc::ModuleStreamDecoder decoder;
};

class ModuleEnd {
public:
    // Listens on $TMPDIR/mng/tech_support/.tech_mdl_listen.
    ModuleEnd();
    ~ModuleEnd();
    ModuleEnd(const ModuleEnd &) = delete;
    ModuleEnd &operator=(const ModuleEnd &) = delete;

    // Accepts what is waiting and reads what has come.
    void poll();
    std::size_t connections() const { return conns_.size(); }
    // The connection accepted last (poll first); null when there is none.
    ModuleConnection *latest();
    // An event on the latest connection; false when it cannot be sent.
    bool send_event(std::int32_t type, std::string_view body);
    // Closes the latest connection from this end.
    void close_latest();
    // Whether fd is one of this end's descriptors.
    bool owns(int fd) const;

private:
    int listener_ = -1;
    std::vector<std::unique_ptr<ModuleConnection>> conns_;
};

// Runs the module's loop in slices, polling the service's end in between,
// until done() holds or timeout_ms pass. Returns done().
bool run_until(kx_thread_master *master, ModuleEnd &end, const std::function<bool()> &done,
               int timeout_ms);

// The dump-file registration socket: the records that arrived, in order.
class DumpEnd {
public:
    // Listens on $TMPDIR/mng/tech_support/.tech_listen.
    DumpEnd();
    ~DumpEnd();
    DumpEnd(const DumpEnd &) = delete;
    DumpEnd &operator=(const DumpEnd &) = delete;

    // Accepts what is waiting and reads what has come; returns the values
    // of every TLV record so far.
    const std::vector<std::string> &records();

private:
    int listener_ = -1;
    std::vector<int> fds_;
    std::vector<ts::svc::TlvStreamDecoder> decoders_;
    std::vector<std::string> records_;
};

// Makes $TMPDIR/mng/tech_support.
void make_runtime_dir();

}  // namespace ts::test::driver
