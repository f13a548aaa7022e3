// What the service's loop watches, one type per kind of descriptor: the
// listeners, the signals, and the three kinds of connection they accept.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "internal/unique_fd.h"
#include "kit/peer_credentials.h"
#include "wire/control.h"
#include "wire/protocol.h"

namespace ts::svc {

// The kind of connection a listener accepts.
enum class Accepts { kModule, kDump, kControl };

struct Listener {
    unique_fd fd;
    Accepts accepts = Accepts::kModule;
};

// SIGINT and SIGTERM, through a signalfd.
struct SignalSource {
    unique_fd fd;
};

// What every accepted connection has: who is at the other end, and the
// bytes waiting to go to them.
struct Stream {
    unique_fd fd;
    PeerCredentials peer;
    std::uint64_t serial = 0;  // tells a connection from a later one on the same descriptor
    bool spoke = false;        // it registered, or sent a request
    std::string out;           // bytes waiting to be sent
    bool closing = false;      // close once out is sent
};

// A module: its registration record, then messages.
struct ModuleConnection : Stream {
    ModuleStreamDecoder decoder;
    std::uint64_t module_id = 0;  // in the registry, once registered
};

// A process registering dump files.
struct DumpConnection : Stream {
    TlvStreamDecoder decoder;
};

// A client of the control socket.
struct ControlConnection : Stream {
    LineBuffer lines;
    bool collector = false;  // this client asked for the running collection
};

using Watched =
    std::variant<Listener, SignalSource, ModuleConnection, DumpConnection, ControlConnection>;

// The accepted connection that w is, or null for a listener or the signals.
inline Stream *stream_of(Watched &w)
{
    return std::visit(
        [](auto &each) -> Stream * {
            if constexpr (std::is_base_of_v<Stream, std::decay_t<decltype(each)>>)
                return &each;
            else
                return nullptr;
        },
        w);
}

}  // namespace ts::svc
