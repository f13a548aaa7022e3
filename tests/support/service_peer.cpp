/*
 * Plays the service's side of the module and dump sockets for tests of the library. One thread
 * runs the poll loop, accepts connections, decodes what arrives and stores it in modules_ and
 * records_ under mutex_. The test's thread reads copies of these through the getters and writes to
 * the newest module connection directly. Closing is left to the peer's thread: request() puts an
 * order in pending_, wakes the loop through wake_fd_ and waits on changed_ until it is done.
 */
#include "service_peer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/fd_io.h"
#include "wire/protocol.h"

namespace ts::test {

namespace {

// Returns the listening descriptor, or -1 after recording a test failure; the peer then carries on
// without that socket.
int listen_at(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its final NUL: with Linux's 108-byte sun_path, 107 characters are
    // the most that fit.
    if (path.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long for the peer: " << path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "peer socket: " << std::strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    // The unlink above clears a socket file left by an earlier peer, which would make bind fail
    // with EADDRINUSE.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        ADD_FAILURE() << "peer listening at " << path << ": " << std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The peer reads with the service's own decoders, so that what the tests
// see of the library's bytes is what the service would make of them.
struct ServicePeer::Conn {
    // Becomes -1 when the connection is closed; the object itself stays in conns_ until the peer
    // is destroyed.
    int fd = -1;
    bool module = false;
    std::size_t index = 0;  // into modules_, for module connections
    ts::svc::ModuleStreamDecoder module_stream;
    ts::svc::TlvStreamDecoder dump_stream;
};

ServicePeer::ServicePeer(const std::string &root) : ServicePeer(root, Options{}) {}

ServicePeer::ServicePeer(const std::string &root, Options options)
    : module_path_(root + "/mng/tech_support/.tech_mdl_listen"),
      dump_path_(root + "/mng/tech_support/.tech_listen")
{
    std::error_code ec;
    std::filesystem::create_directories(root + "/mng/tech_support", ec);
    if (options.module_socket)
        module_listener_ = listen_at(module_path_);
    if (options.dump_socket)
        dump_listener_ = listen_at(dump_path_);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since run() uses the listeners and the wake descriptor at once.
    thread_ = std::thread([this] { run(); });
}

ServicePeer::~ServicePeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake-up is written, so that the loop finds it when poll returns.
        stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Once the thread has ended nothing else changes the connections, so the clean-up below takes
    // no lock.
    thread_.join();
    for (Conn *conn : conns_) {
        if (conn->fd >= 0)
            ::close(conn->fd);
        delete conn;
    }
    for (int *listener : {&module_listener_, &dump_listener_})
        if (*listener >= 0)
            ::close(*listener);
    // After stop_listening the descriptor is -1 and the path is left alone, as another listener
    // may have taken it by then.
    if (module_listener_ >= 0)
        ::unlink(module_path_.c_str());
    if (dump_listener_ >= 0)
        ::unlink(dump_path_.c_str());
    ::close(wake_fd_);
}

void ServicePeer::run()
{
    std::vector<pollfd> fds;
    std::vector<Conn *> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        // A listener that is off is -1, which poll ignores. Its slot is kept all the same, so that
        // connections start at index 3 and polled[i] belongs to fds[i + 3].
        fds.push_back({module_listener_, POLLIN, 0});
        fds.push_back({dump_listener_, POLLIN, 0});
        // Only this thread changes conns_ and its descriptors while the peer runs, so it can read
        // them here without the lock.
        for (Conn *conn : conns_)
            if (conn->fd >= 0) {
                fds.push_back({conn->fd, POLLIN, 0});
                polled.push_back(conn);
            }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            ADD_FAILURE() << "peer poll: " << std::strerror(errno);
            return;
        }
        // Taken after poll returns, so that the getters are not held up while the loop sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        if (fds[0].revents != 0) {
            // Reading resets the eventfd's counter; otherwise each later poll would return
            // immediately.
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
            serve_request();
        }
        if (fds[1].revents != 0 && module_listener_ >= 0)
            accept_on(module_listener_, true);
        if (fds[2].revents != 0 && dump_listener_ >= 0)
            accept_on(dump_listener_, false);
        // The descriptor is checked again because serve_request may have closed the connection
        // since the poll. Connections accepted in this pass are not in polled and wait for the
        // next one.
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 3].revents != 0 && polled[i]->fd >= 0)
                read_from(*polled[i]);
        // Wakes both request(), which waits for pending_ to clear, and wait_until, which looks for
        // new data.
        changed_.notify_all();
    }
}

void ServicePeer::serve_request()
{
    switch (pending_) {
    case Request::close_module:
        // Only the newest module connection is meant: with three seen so far, that is index 2.
        for (Conn *conn : conns_)
            if (conn->module && conn->index + 1 == modules_.size())
                close_conn(*conn);
        break;
    case Request::close_dumps:
        for (Conn *conn : conns_)
            if (!conn->module)
                close_conn(*conn);
        break;
    case Request::stop_listening:
        // Removing the path as well makes later connects fail for want of a socket file.
        // Connections already accepted stay open.
        for (auto [listener, path] :
             {std::pair{&module_listener_, &module_path_}, std::pair{&dump_listener_, &dump_path_}})
            if (*listener >= 0) {
                ::close(*listener);
                *listener = -1;
                ::unlink(path->c_str());
            }
        break;
    case Request::none:
        break;
    }
    // This is the condition request() waits for, so it also has to be reached when there was
    // nothing to close.
    pending_ = Request::none;
}

void ServicePeer::accept_on(int listener, bool module)
{
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto *conn = new Conn;
    conn->fd = fd;
    conn->module = module;
    if (module) {
        // Read before the new entry is added, so it is that entry's position. Entries are not
        // removed, so the index stays valid after the connection closes.
        conn->index = modules_.size();
        modules_.emplace_back();
    } else {
        ++dump_count_;
    }
    conns_.push_back(conn);
}

void ServicePeer::read_from(Conn &conn)
{
    char dump_buf[ts::svc::kTlvMaxSize];
    std::size_t size = sizeof dump_buf;
    char *area = conn.module ? conn.module_stream.write_area(size) : dump_buf;
    // One read per pass is enough, as poll reports the descriptor again while bytes remain.
    ssize_t n = ts::retry_eintr([&] { return ::read(conn.fd, area, size); });
    if (n < 0 && errno == EAGAIN)
        return;
    // End of file and a read error are treated alike: the connection is closed, and a module's
    // entry is marked as such.
    if (n <= 0) {
        close_conn(conn);
        return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (conn.module) {
        conn.module_stream.commit(got);
        parse_module(conn);
    } else {
        conn.dump_stream.feed(std::string_view(dump_buf, got));
        parse_dump(conn);
    }
}

void ServicePeer::parse_module(Conn &conn)
{
    using Item = ts::svc::ModuleStreamDecoder::Item;
    PeerConnection &seen = modules_[conn.index];
    // One read may bring several messages or only part of one, so items are taken until the
    // decoder has no complete one left.
    for (Item item = conn.module_stream.next(); item.kind != Item::kNone;
         item = conn.module_stream.next()) {
        if (item.kind == Item::kInvalid) {
            ADD_FAILURE() << "the module sent a message the service would refuse";
            close_conn(conn);
            return;
        }
        if (item.kind == Item::kRegistration) {
            const ts::svc::Registration &r = item.registration;
            // A further registration on the same connection replaces the earlier one, while
            // messages accumulate in order.
            seen.registration =
                PeerRegistration{std::string(item.raw), r.pid, r.tech_times, r.name, r.mask};
        } else {
            seen.messages.push_back({item.type, std::string(item.body)});
        }
    }
}

void ServicePeer::parse_dump(Conn &conn)
{
    using Record = ts::svc::TlvStreamDecoder::Record;
    for (Record r = conn.dump_stream.next(); r.kind != Record::kNone; r = conn.dump_stream.next()) {
        if (r.kind == Record::kInvalid) {
            ADD_FAILURE() << "the module sent a record the service would refuse";
            close_conn(conn);
            return;
        }
        // The last field is encoded anew from the decoded type and value; it is not a capture of
        // the received bytes.
        records_.push_back({r.type, r.value, ts::svc::encode_tlv(r.type, r.value)});
    }
}

void ServicePeer::close_conn(Conn &conn)
{
    ::close(conn.fd);
    // The connection is marked and not erased, because callers are looping over conns_ and run()
    // still holds pointers in polled.
    conn.fd = -1;
    if (conn.module)
        modules_[conn.index].closed = true;
}

void ServicePeer::request(Request what)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // There is one slot for orders, so requests have to come from one thread at a time. The loop
    // cannot serve this one until the wait below releases the lock.
    pending_ = what;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    changed_.wait(lock, [this] { return pending_ == Request::none; });
}

void ServicePeer::close_module()
{
    request(Request::close_module);
}
void ServicePeer::close_dump_connections()
{
    request(Request::close_dumps);
}
void ServicePeer::stop_listening()
{
    request(Request::stop_listening);
}

std::size_t ServicePeer::module_connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_.size();
}

PeerConnection ServicePeer::module_connection(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An index not yet reached gives an empty PeerConnection. The result is a copy, since the
    // peer's thread may go on changing the original.
    return index < modules_.size() ? modules_[index] : PeerConnection{};
}

PeerConnection ServicePeer::latest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_.empty() ? PeerConnection{} : modules_.back();
}

std::size_t ServicePeer::dump_connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the dump connections accepted so far, closed ones included.
    return dump_count_;
}

std::vector<PeerRecord> ServicePeer::dump_records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<int> ServicePeer::descriptors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> fds = {wake_fd_};
    for (int fd : {module_listener_, dump_listener_})
        if (fd >= 0)
            fds.push_back(fd);
    for (const Conn *conn : conns_)
        if (conn->fd >= 0)
            fds.push_back(conn->fd);
    return fds;
}

bool ServicePeer::send_bytes(std::string_view bytes)
{
    // Under the lock, so that the peer's thread cannot close the descriptor
    // while it is being written.
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = -1;
    // Only the newest module connection is considered: when it has closed, its descriptor is -1
    // and the call returns false, even if an older one is open.
    for (Conn *conn : conns_)
        if (conn->module && conn->index + 1 == modules_.size())
            fd = conn->fd;
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL turns a write to a connection the module has closed into an error, where
    // SIGPIPE would end the test program.
    return ts::write_fully_with(
        [fd](const char *at, std::size_t len) { return ::send(fd, at, len, MSG_NOSIGNAL); },
        bytes.data(), bytes.size());
}

// Sends no body, whatever len announces, so a test can leave a message incomplete.
bool ServicePeer::send_header(std::int32_t type, std::int32_t len)
{
    return send_bytes(ts::svc::encode_header(type, len));
}

bool ServicePeer::send_event(std::int32_t type, std::string_view body)
{
    return send_bytes(ts::svc::encode_message(type, body));
}

bool ServicePeer::send_raw(std::string_view bytes)
{
    return send_bytes(bytes);
}

bool ServicePeer::wait_until(const std::function<bool()> &done, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // done() takes the lock itself: wait for the next change in slices.
        std::unique_lock<std::mutex> lock(mutex_);
        // A change between done() and taking the lock goes unnoticed here, so each wait is cut to
        // 20 ms and the condition is tried again.
        changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    return true;
}

// Drives the library's event loop on the calling thread. The deadline is checked only between
// rounds, so a slow callback can overrun it, and done is tested first, even with a timeout of 0.
bool run_loop_until(kx_thread_master *master, const std::function<bool()> &done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        kx_thread_run_once(master, 20);
    }
    return true;
}

}  // namespace ts::test
