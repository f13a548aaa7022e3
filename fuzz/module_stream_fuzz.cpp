// The module's read handler (tech_module_msg_deal_thread) fed by a real
// socket peer. The target registers nothing: it listens on the module socket
// below its own temporary root and lets the library's connection cycle
// (tech_service_init) connect, send its record and arm the read on a loop of
// the target's own. The input is then played on that connection as
// messages, raw bytes, partial headers, pauses, closes and silences, over as
// many connections as it asks for; a callback answers each event as the
// input says (prints, flushes, completions, a closed output window).
//
// Pauses are exact and cost no time: the library waits only when a receive
// or send found the socket empty or full, and the target stands in for that
// wait (ts::wait_until_ready, and the plain pause_before_retry)
// itself, so that the bytes held back arrive, or the connection closes, or
// nothing comes, at the very moment the library waits. Bytes that come
// while it waits cost the library no pause, however often the peer holds
// back; a wait in which nothing comes stands for a whole second of silence,
// one pause of the retry budget: the library gives up after eleven.
//
// Body lengths: the library allocates what a header announces. The target
// caps what it sends, never what the library accepts: every header that
// the library will read from the stream (the framing is worked out before
// anything is sent, so raw bytes and partial headers count too) announces
// at most 65536 bytes; a larger announced length L is sent as L % 65537.
// Negative and zero lengths go out as they are.
//
// What is checked: each complete message reaches the callback once, in
// order, with its event and a NUL-terminated copy of its body (null for no
// body); an incomplete one never does, yet its header still made its event
// current; the tech directory and the free-space minimum follow the detail
// events and the kernel's reserve file (a file of the target's own, on a
// private /sys/kernel); the answers the module sends, cut into messages by
// the service's own decoder, are exactly the texts printed and the
// completions due, and detail text lands in the dump file whole; after a
// failure the socket is closed and a reconnection is queued 5 seconds out;
// nothing stays open.
#include <techsupport/kx_thread.h>
#include <techsupport/tech_client.h>

#include <dirent.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "fuzz_input.h"
#include "internal/fd_io.h"
#include "internal/retry_wait.h"
#include "private_mounts.h"
#include "wire/protocol.h"

namespace {

namespace client = ts::client;

constexpr std::int32_t k_body_cap = 1 << 16;
constexpr int k_retry_pauses = 11;
constexpr std::size_t k_max_connections = 16;
constexpr std::size_t k_text_cut = 511;
constexpr char k_reserve_file[] = "kx_lowmem_killer/min_free_kbytes";

// ---- the input, as connections to play ----

// One connection's bytes, where the peer holds back (pauses), and how it
// ends once everything is sent: closed, or silent.
struct Connection {
    std::string bytes;
    std::vector<std::size_t> pauses;
    bool silent_end = false;
};

// What the callback does for one event. Text is printed only when it is
// flushed or completed in the same call, so that no text is ever pending
// from one event into the next (that is left to the unit tests).
struct Action {
    int prints = 0;             // calls of tech_module_msg_output
    bool print_body = false;    // print the body rather than made-up text
    bool banner = false;        // the first print is the banner, named by the body
    std::size_t text_len = 0;   // length of made-up text
    bool close_window = false;  // the output window closed before printing
    bool flush = false;
    bool complete = false;
    bool complete_twice = false;
};

struct Script {
    std::string module_name;
    std::uint32_t mask = 0;
    bool reserve_present = false;
    std::string reserve;  // content of the kernel's reserve file
    std::vector<Connection> connections;
    std::deque<Action> actions;
};

std::int32_t event_type(ts::fuzz::Input &in)
{
    static constexpr std::int32_t k_types[] = {0, 1, 2,  3,  4,  5,         6,        7,
                                               8, 9, 10, 42, -1, INT32_MIN, INT32_MAX};
    std::uint8_t pick = in.byte() % 16;
    return pick < 15 ? k_types[pick] : static_cast<std::int32_t>(in.u32());
}

void put_i32(std::string &out, std::int32_t v)
{
    char raw[4];
    std::memcpy(raw, &v, sizeof raw);
    out.append(raw, sizeof raw);
}

void put_message(std::string &out, std::int32_t type, std::int32_t len, std::string_view body)
{
    put_i32(out, type);
    put_i32(out, len);
    out.append(body);
}

Action action_of(ts::fuzz::Input &in)
{
    std::uint8_t bits = in.byte();
    Action a;
    a.prints = bits & 3;
    a.complete = (bits & 4) != 0;
    a.complete_twice = a.complete && (bits & 8) != 0;
    a.close_window = (bits & 16) != 0;
    a.print_body = (bits & 32) != 0;
    a.banner = (bits & 64) != 0;
    a.flush = (bits & 128) != 0;
    if (!a.flush && !a.complete)
        a.prints = 0;
    a.text_len = in.u16() % 701;
    return a;
}

Script script_of(const std::uint8_t *data, std::size_t size, const std::string &tech_dir)
{
    static const char *const k_names[] = {"fuzz/stream", "sysmon/fuzz", "standalone"};
    ts::fuzz::Input in(data, size);
    Script s;
    s.module_name = k_names[in.byte() % 3];
    s.mask = in.u32();
    std::uint8_t reserve = in.byte();
    s.reserve_present = reserve % 4 != 0;
    s.reserve = std::string(in.take(reserve / 4 % 80));
    s.connections.emplace_back();
    while (!in.done() && s.connections.size() <= k_max_connections) {
        Connection &c = s.connections.back();
        std::uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {  // a message, its length as sent, negative, short or any
            // Short bodies mostly: the library logs every body byte as a
            // record of its own, which is what a run spends its time on.
            std::int32_t type = event_type(in);
            std::size_t body_len = op / 32 % 2 != 0 ? in.u16() % 4097 : in.byte();
            std::string body(in.take(body_len));
            std::int32_t len = static_cast<std::int32_t>(body.size());
            switch (op / 8 % 4) {
            case 1:
                len = -1 - in.byte();
                break;
            case 2:
                len += 1 + in.byte();
                break;
            case 3:
                len = static_cast<std::int32_t>(in.u32());
                break;
            default:
                break;
            }
            put_message(c.bytes, type, len, body);
            break;
        }
        case 1:
            c.bytes.append(in.take(1 + in.byte()));
            break;
        case 2:
            c.pauses.push_back(c.bytes.size());
            break;
        case 3:
            s.connections.emplace_back();
            break;
        case 4:
            c.silent_end = true;
            s.connections.emplace_back();
            break;
        case 5:
            s.actions.push_back(action_of(in));
            break;
        case 6:
            put_message(c.bytes, TECH_E_DETAIL, static_cast<std::int32_t>(tech_dir.size()),
                        tech_dir);
            break;
        case 7: {  // the first bytes of a header; what follows completes it
            std::string header;
            put_message(header, event_type(in), static_cast<std::int32_t>(in.u16()), {});
            c.bytes.append(header, 0, 1 + op / 8 % 7);
            break;
        }
        }
    }
    return s;
}

// ---- the framing the library will read ----

struct Message {
    std::int32_t type = 0;
    std::int32_t len = 0;
    std::string body;
};

// How the library will take one connection's bytes: the messages it hands
// to the callback, and where it gives up (inside a message, or at the end).
struct Framing {
    std::vector<Message> delivered;
    bool fails_inside = false;  // gives up inside a message
    bool header_read = false;   // ... after reading its whole header
    std::int32_t failed_type = 0;
    int quiet_pauses = 0;  // pauses it waits at a silent end
};

std::int32_t load_i32(const std::string &s, std::size_t at)
{
    std::int32_t v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

// What the peer has let go of so far, as Run::release lets go of it: the
// bytes up to each pause point in turn, then the rest, then the end.
struct Released {
    const Connection &c;
    std::size_t limit;
    std::size_t next = 0;  // the next pause point
    bool ended = false;    // all out, and closed or silent

    explicit Released(const Connection &conn)
        : c(conn), limit(conn.pauses.empty() ? conn.bytes.size() : conn.pauses[0]),
          next(conn.pauses.empty() ? 0 : 1)
    {
    }
    bool all_out() const { return limit == c.bytes.size(); }
    // One release; false when there was nothing left to let go of.
    bool step()
    {
        if (next < c.pauses.size())
            limit = c.pauses[next++];
        else if (limit < c.bytes.size())
            limit = c.bytes.size();
        else
            return !(ended = true);
        return true;
    }
};

// How the library reads [from, to): whenever it has all the bytes let go
// of and needs more, it waits, and the target lets go of the next ones.
// Bytes that come cost it nothing; a wait that brings none (a pause point
// where the last one was, or a silence at the end) is a whole second, one
// pause; a close ends the read at once. False when the read fails: at the
// end of the stream, or when another wait is due after eleven pauses.
bool read_through(Released &r, std::size_t to, Framing &f)
{
    int pauses = 0;
    while (r.limit < to) {
        if (pauses == k_retry_pauses)
            return false;
        const bool quiet = r.all_out() && r.c.silent_end;
        const std::size_t before = r.limit;
        if (!r.step() && !r.c.silent_end)
            return false;  // closed
        f.quiet_pauses += quiet ? 1 : 0;
        pauses += r.limit == before ? 1 : 0;
    }
    return true;
}

// Caps every header's length in place (see the top of the file) and works
// out what the library does with the bytes (read_through), message by
// message; the first read that fails ends the connection. Between two
// messages the library waits on its event loop, not in a read, and the
// target lets go of bytes until the next message begins; an end there ends
// the connection as a close would.
Framing frame(Connection &c)
{
    Framing f;
    Released r(c);
    auto fail_here = [&](bool header_read, std::size_t at) {
        f.fails_inside = true;
        f.header_read = header_read;
        f.failed_type = header_read ? load_i32(c.bytes, at) : 0;
        return f;
    };
    for (std::size_t at = 0; at < c.bytes.size();) {
        while (r.limit <= at)
            r.step();
        const std::size_t header_end = at + 8;
        if (!read_through(r, header_end, f))
            return fail_here(false, at);
        std::int32_t len = load_i32(c.bytes, at + 4);
        if (len > k_body_cap) {
            len %= k_body_cap + 1;
            std::memcpy(c.bytes.data() + at + 4, &len, sizeof len);
        }
        const std::size_t body = len > 0 ? static_cast<std::size_t>(len) : 0;
        if (body > 0 && !read_through(r, header_end + body, f))
            return fail_here(true, at);
        f.delivered.push_back({load_i32(c.bytes, at), len, c.bytes.substr(header_end, body)});
        at = header_end + body;
    }
    return f;
}

// ---- what the module should answer ----

// Output texts up to one completion, as the service sees them.
struct Answer {
    std::string text;
    std::int32_t code = -1;  // -1: text not (yet) followed by a completion
    std::string body;

    bool operator==(const Answer &) const = default;
};

std::string made_up_text(std::size_t len, std::size_t salt)
{
    std::string text(len, ' ');
    for (std::size_t i = 0; i < len; ++i)
        text[i] = i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 7 + salt) % 26);
    return text;
}

// What tech_module_msg_output keeps of a "%s" argument.
std::string kept(std::string_view text)
{
    return std::string(text.substr(0, std::min(::strnlen(text.data(), text.size()), k_text_cut)));
}

std::string banner_of(const char *name)
{
    std::string n = name != nullptr ? std::string(name).substr(0, 32) : "unknown";
    return "\r\n------------------ " + n + " ------------------\r\n";
}

// The free-space minimum the library must derive from the tech directory.
std::uint64_t expected_minimum(const std::string &tech_dir, const Script &s)
{
    int minimum = 0;
    if (tech_dir.find("data") != std::string::npos) {
        minimum = 1024;
    } else if (tech_dir.find("tmp") != std::string::npos) {
        long reserve = -1;
        std::string line = s.reserve_present ? s.reserve.substr(0, 64) : "";
        std::size_t end = line.find_first_of(std::string_view("\n\0", 2));
        if (end != std::string::npos)
            line.resize(end + 1);
        if (!line.empty()) {
            reserve = std::strtol(line.c_str(), nullptr, 10);
            reserve = std::max<long>(INT_MIN, std::min<long>(INT_MAX, reserve));
        }
        minimum = reserve > INT_MAX - 2048 ? INT_MAX : static_cast<int>(reserve) + 2048;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(minimum));
}

long long bytes_below(const std::string &dir)
{
    long long total = 0;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (const dirent *e = ::readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0)
            total += st.st_size;
    }
    ::closedir(d);
    return total;
}

void empty_dir(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            ::unlink((dir + "/" + e->d_name).c_str());
    ::closedir(d);
}

std::vector<std::string> open_fds()
{
    std::vector<std::string> fds;
    DIR *d = ::opendir("/proc/self/fd");
    TS_FUZZ_CHECK(d != nullptr);
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
            fds.emplace_back(e->d_name);
    ::closedir(d);
    return fds;
}

double monotonic_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// ---- the peer and its module ----

struct Setup {
    std::string tech_dir;  // the one tech directory detail text may go to
    int listener = -1;
};

class Run;
Run *g_run = nullptr;  // the run whose connection the library is on

bool resource_failure(int error)
{
    return error == ENOMEM || error == ENOSPC;
}

class Run {
public:
    Run(Script &script, const Setup &setup) : s_(script), setup_(setup) {}

    void play();
    void on_library_pause();
    void on_event(int event, void *body);

private:
    void connect_library(kx_thread_master *master);
    void play_connection(Connection &c);
    void pump();
    void drain();
    void release();
    void check_after_handler() const;
    void check_failure_path() const;
    void check_answers() const;
    std::string print(const Action &a, void *body);
    void service_event(const Action &a, void *body);
    void detail_event(const Action &a, void *body);
    std::string module_dir() const;

    Script &s_;
    const Setup &setup_;
    kx_thread_master *master_ = nullptr;
    int conn_ = -1;
    Connection *c_ = nullptr;  // the connection being played
    Framing framing_;
    std::size_t written_ = 0;
    std::size_t limit_ = 0;  // what may be sent before the next pause
    std::size_t next_pause_ = 0;
    bool shut_ = false;
    int quiet_pauses_ = 0;
    std::size_t delivered_ = 0;    // callbacks on this connection
    std::string back_;             // everything the library sent on it
    std::vector<Answer> answers_;  // what it should have sent after its record
    std::string pending_;          // output sent that no completion has followed yet
    std::string tech_dir_;         // the library's, as the messages set it
    std::int32_t current_ = -1;    // the current event, as the callbacks leave it
};

void Run::connect_library(kx_thread_master *master)
{
    master_ = master;
    kx_thread start{};
    start.master = master;
    TS_FUZZ_CHECK(tech_service_init(&start) == 0);
    conn_ = ::accept4(setup_.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    TS_FUZZ_CHECK(conn_ >= 0);
    TS_FUZZ_CHECK(client::g_client.link.sockfd >= 0);
    // Armed: the read watch is queued on the module socket.
    TS_FUZZ_CHECK((client::g_client.link.task.flag & KX_THREAD_FLAG_QUEUED) != 0);
    TS_FUZZ_CHECK(client::g_client.link.task.func == tech_module_msg_deal_thread);
}

void Run::pump()
{
    while (written_ < limit_) {
        ssize_t n = ts::retry_eintr([&] {
            return ::send(conn_, c_->bytes.data() + written_, limit_ - written_,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {  // the library has closed its end: the rest is not read
            written_ = limit_ = c_->bytes.size();
            next_pause_ = c_->pauses.size();
            return;
        }
        written_ += static_cast<std::size_t>(n);
    }
}

void Run::drain()
{
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ts::retry_eintr([&] { return ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT); });
        if (n <= 0)
            return;
        back_.append(buf, static_cast<std::size_t>(n));
    }
}

// One pause's worth: the bytes up to the next pause point; once all are
// out, the end: a close shuts our side, a silence sends nothing.
void Run::release()
{
    if (written_ < limit_)
        return;
    if (next_pause_ < c_->pauses.size()) {
        limit_ = c_->pauses[next_pause_++];
    } else if (limit_ < c_->bytes.size()) {
        limit_ = c_->bytes.size();
    } else if (!shut_ && !c_->silent_end) {
        ::shutdown(conn_, SHUT_WR);
        shut_ = true;
    }
}

void Run::on_library_pause()
{
    if (c_ == nullptr)
        return;
    drain();
    const bool all_out = written_ == c_->bytes.size();
    release();
    pump();
    // Nothing left to send and nothing sent: the library waits in silence.
    if (all_out && c_->silent_end)
        ++quiet_pauses_;
}

std::string Run::module_dir() const
{
    return setup_.tech_dir + "/details/" + s_.module_name;
}

// Prints as the action says; returns what the library keeps of it.
std::string Run::print(const Action &a, void *body)
{
    const char *b = static_cast<const char *>(body);
    std::string expected;
    for (int i = 0; i < a.prints; ++i) {
        std::string text;
        if (i == 0 && a.banner) {
            tech_format_module_name_printf(b);
            text = banner_of(b);
        } else {
            text = a.print_body ? (b != nullptr ? b : "")
                                : made_up_text(a.text_len, static_cast<std::size_t>(i));
            tech_module_msg_output("%s", text.c_str());
        }
        expected += kept(text);
    }
    return a.close_window ? std::string() : expected;
}

void Run::service_event(const Action &a, void *body)
{
    pending_ += print(a, body);
    if (a.flush)
        tech_module_msg_output_deal();
    if (a.complete) {
        tech_module_msg_deal_completion();
        answers_.push_back({pending_, TECH_E_BASIC_COMPLETION, {}});
        pending_.clear();
    }
}

// Detail text goes to the dump file, under the free-space minimum: a flush
// it refuses records ENOSPC and turns the completion into no-space; any
// other text is in the file whole. Without a "/" in the module name there
// is no dump file, and the text is dropped.
void Run::detail_event(const Action &a, void *body)
{
    const int error_before = g_tech_ds_errno;
    const long long before = bytes_below(module_dir());
    const std::string text = print(a, body);
    if (a.flush)
        tech_module_msg_output_deal();
    const int error_flushed = g_tech_ds_errno;
    if (a.complete)
        tech_module_msg_deal_completion();
    const long long grown = bytes_below(module_dir()) - before;
    const bool dumps = s_.module_name.find('/') != std::string::npos;
    const long long expected = dumps ? static_cast<long long>(text.size()) : 0;
    TS_FUZZ_CHECK(grown >= 0 && grown <= expected);
    if (a.flush && !resource_failure(error_flushed))
        TS_FUZZ_CHECK(grown == expected);
    if (!a.complete)
        return;
    TS_FUZZ_CHECK(g_tech_ds_errno == -1);
    Answer done{pending_, TECH_E_DETAIL_COMPLETION, {}};
    pending_.clear();
    if (grown < expected || resource_failure(error_before)) {
        done.code = TECH_E_DETAIL_NOSPC;
        done.body = tech_dir_;
    } else if (s_.module_name.find("sysmon") != std::string::npos) {
        done.body = client::g_client.dump.path;
        TS_FUZZ_CHECK(done.body.empty() || done.body.rfind(module_dir() + "/", 0) == 0);
    }
    answers_.push_back(done);
}

void Run::on_event(int event, void *body)
{
    TS_FUZZ_CHECK(delivered_ < framing_.delivered.size());
    const Message &m = framing_.delivered[delivered_++];
    TS_FUZZ_CHECK(event == m.type);
    TS_FUZZ_CHECK(client::g_client.event.type == m.type);
    if (m.len > 0) {
        TS_FUZZ_CHECK(body != nullptr);
        const char *b = static_cast<const char *>(body);
        TS_FUZZ_CHECK(std::memcmp(b, m.body.data(), m.body.size()) == 0 &&
                      b[m.body.size()] == '\0');
    } else {
        TS_FUZZ_CHECK(body == nullptr);
    }
    if (m.type == TECH_E_DETAIL)
        tech_dir_ = m.len > 0 ? kept(m.body) : std::string();
    TS_FUZZ_CHECK(tech_dir_ == client::g_client.event.tech_dir);
    // The window has just opened and no dump file is open.
    TS_FUZZ_CHECK(client::window_clock_seconds() - g_detail_start_sec <= 1);
    TS_FUZZ_CHECK(client::g_client.dump.fd == client::k_dump_none);

    Action a;
    a.complete = true;  // what a module does without being told otherwise
    if (!s_.actions.empty()) {
        a = s_.actions.front();
        s_.actions.pop_front();
    }
    if (a.close_window)
        g_detail_start_sec = client::window_clock_seconds() - 201;
    if (event == TECH_E_DETAIL && tech_dir_ != setup_.tech_dir) {
        // Detail text goes below the tech directory: only into our own.
        current_ = event;
        return;
    }
    current_ = a.complete ? -1 : event;
    if (event == TECH_E_DETAIL) {
        detail_event(a, body);
    } else if (client::is_service_output_event(event)) {
        service_event(a, body);
    } else {
        // Neither output nor completion has anywhere to go: nothing is sent.
        print(a, body);
        if (a.flush)
            tech_module_msg_output_deal();
        if (a.complete)
            tech_module_msg_deal_completion();
    }
    // A second completion finds no current event and sends nothing.
    if (a.complete_twice)
        tech_module_msg_deal_completion();
}

void Run::check_after_handler() const
{
    TS_FUZZ_CHECK(client::g_client.event.type == current_);
    TS_FUZZ_CHECK(client::g_client.event.min_free_space == expected_minimum(tech_dir_, s_));
    TS_FUZZ_CHECK((client::g_client.link.task.flag & KX_THREAD_FLAG_QUEUED) != 0);
    TS_FUZZ_CHECK(client::g_client.link.task.func == tech_module_msg_deal_thread);
}

void Run::check_failure_path() const
{
    TS_FUZZ_CHECK(delivered_ == framing_.delivered.size());
    // A message whose header came whole is the current event, body or not.
    TS_FUZZ_CHECK(client::g_client.event.type ==
                  (framing_.header_read ? framing_.failed_type : current_));
    TS_FUZZ_CHECK(quiet_pauses_ == framing_.quiet_pauses);
    // The next attempt is queued 5 seconds out.
    const kx_thread &t = client::g_client.link.task;
    TS_FUZZ_CHECK((t.flag & KX_THREAD_FLAG_QUEUED) != 0 && t.func == tech_service_init);
    const double due = static_cast<double>(t.u.sands.tv_sec) +
                       static_cast<double>(t.u.sands.tv_usec) / 1e6 - monotonic_now();
    TS_FUZZ_CHECK(due > 3.0 && due <= 5.0);
}

// The module's side of the connection, cut by the service's decoder: its
// record first, then exactly the answers due, and no byte more.
void Run::check_answers() const
{
    ts::svc::ModuleStreamDecoder decoder;
    std::size_t fed = 0, taken = 0;
    std::vector<Answer> got;
    bool registered = false;
    for (;;) {
        auto item = decoder.next();
        if (item.kind == ts::svc::ModuleStreamDecoder::Item::kNone) {
            if (fed == back_.size())
                break;
            std::size_t room = 0;
            char *area = decoder.write_area(room);
            std::size_t n = std::min(room, back_.size() - fed);
            std::memcpy(area, back_.data() + fed, n);
            decoder.commit(n);
            fed += n;
            continue;
        }
        TS_FUZZ_CHECK(item.kind != ts::svc::ModuleStreamDecoder::Item::kInvalid);
        if (item.kind == ts::svc::ModuleStreamDecoder::Item::kRegistration) {
            const ts::svc::Registration &r = item.registration;
            TS_FUZZ_CHECK(!registered && r.pid == ::getpid() && r.tech_times == 1 &&
                          r.mask == s_.mask && r.name == s_.module_name);
            registered = true;
            taken += ts::svc::kRegistrationSize;
            continue;
        }
        taken += ts::svc::kHeaderSize + item.body.size();
        if (got.empty() || got.back().code >= 0)
            got.emplace_back();
        if (item.type == ts::svc::kOutput) {
            TS_FUZZ_CHECK(!item.body.empty() && item.body.size() <= client::k_msg_buf_len);
            got.back().text.append(item.body);
        } else {
            got.back().code = item.type;
            got.back().body = std::string(item.body);
        }
    }
    TS_FUZZ_CHECK(registered && taken == back_.size());
    std::vector<Answer> due = answers_;
    if (!pending_.empty())
        due.push_back({pending_, -1, {}});
    TS_FUZZ_CHECK(got == due);
}

void Run::play_connection(Connection &c)
{
    c_ = &c;
    framing_ = frame(c);
    written_ = 0;
    next_pause_ = 0;
    limit_ = c.pauses.empty() ? c.bytes.size() : c.pauses[next_pause_++];
    shut_ = false;
    quiet_pauses_ = 0;
    delivered_ = 0;
    back_.clear();
    answers_.clear();
    pending_.clear();
    drain();
    // Each step moves: a handler runs, bytes go out, or the stream ends.
    for (std::size_t steps = 0; client::g_client.link.sockfd >= 0; ++steps) {
        TS_FUZZ_CHECK(steps < 4 * (c.bytes.size() + c.pauses.size()) + 16);
        pump();
        const int ran = kx_thread_run_once(master_, 0);
        TS_FUZZ_CHECK(ran >= 0);
        drain();
        if (client::g_client.link.sockfd < 0)
            break;
        if (ran > 0) {
            check_after_handler();
            continue;
        }
        // Idle between messages: the next bytes, or the end. The library
        // does not time out a quiet connection between messages, so a
        // silence there ends as a close.
        TS_FUZZ_CHECK(!shut_);
        if (written_ == c.bytes.size() && next_pause_ == c.pauses.size() && c.silent_end) {
            ::shutdown(conn_, SHUT_WR);
            shut_ = true;
        } else {
            release();
        }
    }
    drain();
    check_failure_path();
    check_answers();
    if (framing_.header_read)
        current_ = framing_.failed_type;
    ::close(conn_);
    conn_ = -1;
    c_ = nullptr;
}

void Run::play()
{
    // A fresh process's state of the client, so that every input stands
    // alone.
    std::memset(g_tech_mdl_name, 0, sizeof g_tech_mdl_name);
    std::memcpy(g_tech_mdl_name, s_.module_name.data(), s_.module_name.size());
    g_tech_reg_msg = s_.mask;
    g_tech_ds_errno = -1;
    client::g_client.event.type = -1;
    client::g_client.event.tech_dir[0] = '\0';
    client::g_client.event.min_free_space = 0;
    client::g_client.dump.path[0] = '\0';
    client::g_client.output.len = 0;
    client::g_client.output.message.text[0] = '\0';
    const std::string_view reserve = s_.reserve;
    ts::fuzz::lay_sys_kernel_file(k_reserve_file, s_.reserve_present ? &reserve : nullptr);
    g_run = this;
    for (std::size_t i = 0; i < s_.connections.size(); ++i) {
        // The first connection as the start event makes it, the others as
        // the reconnection timer would, without its five seconds: the loop
        // is dropped with the timer in it and the cycle starts again.
        connect_library(kx_thread_master_create());
        play_connection(s_.connections[i]);
        kx_thread_master_free(master_);
    }
    g_run = nullptr;
    client::reset_detail_dump(client::g_client.dump);
}

void unmount_root()
{
    ::umount2(ts::fuzz::scratch_dir().c_str(), MNT_DETACH);
}

const Setup &setup()
{
    static const Setup made = [] {
        Setup s;
        const std::string &root = ts::fuzz::scratch_dir();
        s.tech_dir = root + "/tech";
        // The diagnostic log takes a record per body byte, and dump files
        // are written synchronously: on a tmpfs both cost little.
        if (std::string why = ts::fuzz::mount_private_tmpfs(root); !why.empty())
            ts::fuzz::unavailable(why);
        std::atexit(unmount_root);  // before the scratch directory goes
        for (const char *dir :
             {"/mng", "/mng/tech_support", "/tech", "/tech/details", "/tech/details/fuzz",
              "/tech/details/fuzz/stream", "/tech/details/sysmon", "/tech/details/sysmon/fuzz"})
            TS_FUZZ_CHECK(::mkdir((root + dir).c_str(), 0755) == 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = root + "/mng/tech_support/.tech_mdl_listen";
        TS_FUZZ_CHECK(path.size() < sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        TS_FUZZ_CHECK(s.listener >= 0);
        TS_FUZZ_CHECK(::bind(s.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
        TS_FUZZ_CHECK(::listen(s.listener, 4) == 0);
        return s;
    }();
    return made;
}

int on_event(TECH_EVENT event, void *body)
{
    TS_FUZZ_CHECK(g_run != nullptr);
    g_run->on_event(static_cast<int>(event), body);
    return 0;
}

}  // namespace

// The library's wait for a socket that was empty or full, and its plain
// pause: here the moment when held-back bytes arrive, the peer closes, or
// nothing comes. The wait then asks the socket itself, without waiting: a
// socket that is still not ready has waited out its second.
namespace ts {

void pause_before_retry() noexcept
{
    if (g_run != nullptr)
        g_run->on_library_pause();
}

bool wait_until_ready(int fd, short events, const timespec &) noexcept
{
    if (g_run != nullptr)
        g_run->on_library_pause();
    pollfd watch{fd, events, 0};
    return ::poll(&watch, 1, 0) > 0;
}

}  // namespace ts

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ts::fuzz::scratch_dir();
    // The reserve file the library reads for a tech directory with "tmp" in
    // it lives below /sys/kernel: ours, not the host's.
    if (std::string why = ts::fuzz::enter_private_sys_kernel(); !why.empty())
        ts::fuzz::unavailable(why);
    setup();
    g_tech_module_hb = on_event;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Setup &s = setup();
    const std::vector<std::string> fds = open_fds();
    Script script = script_of(data, size, s.tech_dir);
    Run(script, s).play();
    for (const char *dir : {"/details/fuzz/stream", "/details/sysmon/fuzz"})
        empty_dir(s.tech_dir + dir);
    TS_FUZZ_CHECK(open_fds() == fds);
    return 0;
}
