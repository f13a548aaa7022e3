// The service's epoll set and what it watches (connections.h): descriptors
// added and dropped, the bytes waiting for each connection sent as its
// socket takes them, and connections marked to be closed once the round of
// ready descriptors is over, so that none goes while a handler still holds
// it.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/unique_fd.h"
#include "service/connections.h"

namespace ts::svc {

class ConnectionSet {
public:
    // Makes the epoll set; throws std::runtime_error.
    void open();

    // Watches fd (readable) as watched; returns it as kept.
    Watched &watch(int fd, Watched watched);
    // What fd is, or null for a descriptor not watched.
    Watched *find(int fd);
    // The connection of the registered module id that is not closing, or null.
    ModuleConnection *module(std::uint64_t id);
    // The client of the control socket at fd, or null.
    ControlConnection *control(int fd);
    // Takes fd out of the set, its descriptor still open.
    std::unique_ptr<Watched> remove(int fd);
    // Takes a listener out of the poll set, or puts it back.
    void pause(int fd);
    void resume(int fd);
    // Ready descriptors, at most events.size(), within timeout_ms (-1: no
    // end); -1 with errno on failure.
    int wait(std::vector<epoll_event> &events, int timeout_ms);

    // Adds bytes to what waits for c and sends what it can; false when c is
    // closing, or the send failed and closed it.
    bool queue(Stream &c, const std::string &bytes);
    // One JSON line to c; with then_close, c closes once it is sent.
    void reply(Stream &c, const nlohmann::json &j, bool then_close = false);
    // Sends what waits for c as far as its socket takes it now.
    void flush(Stream &c);
    // Sends what waits for every connection, once, without waiting.
    void flush_all_now();

    // Marks fd to be closed after the round.
    void close_later(int fd) { doomed_.push_back(fd); }
    // The descriptors marked since the last call.
    std::vector<int> take_doomed();

    template <typename Each>
    void each(Each each)
    {
        for (auto &[fd, w] : conns_)
            each(*w);
    }

private:
    void update_events(Stream &c);

    unique_fd epoll_;
    std::map<int, std::unique_ptr<Watched>> conns_;
    std::vector<int> doomed_;
};

}  // namespace ts::svc
