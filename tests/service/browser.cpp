/*
 * Starts Chromium in a child process and exchanges JSON messages with it over two pipes, each
 * message ended by a null byte. start forks, waits until the exec has succeeded or failed, then
 * opens a page and attaches to it; the session id it gets addresses later page commands. call
 * writes a command and reads until its reply arrives. Whatever else comes in meanwhile stays in
 * received_, where events finds it, so one thread serves both replies and events and no reader
 * runs in the background.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal/fd_io.h"
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ts::test::service {
namespace {

// TS_CHROMIUM is taken as it stands, without a check that it can be run. Otherwise the whole PATH
// is searched for the first name before the second is tried. An empty entry means the current
// directory: "/a::/b" gives /a/chromium, ./chromium and /b/chromium.
std::string find_chromium()
{
    if (const char *set = std::getenv("TS_CHROMIUM"); set && *set)
        return set;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (const char *name : {"chromium", "chromium-browser"}) {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = dirs.find(':', start);
            // For the last entry colon is npos; the count is then larger than what is left, and
            // substr stops at the end of the string.
            std::string dir = dirs.substr(start, colon - start);
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    return "";
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as a failure and is
    // not continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A network namespace of our own: as root directly, otherwise inside a
// user namespace in which we keep our own uid (Chromium then keeps its
// own sandbox, which refuses root).
bool leave_the_network()
{
    if (::geteuid() == 0)
        return ::unshare(CLONE_NEWNET) == 0;
    // The ids have to be read before unshare: in the new user namespace they are unmapped until
    // the maps are written, and geteuid would return the overflow id.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // setgroups has to be denied first, or the kernel refuses gid_map from an unprivileged
    // process. Each map covers one id and keeps its number, for example "1000 1000 1".
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Sends the reason to start, which is blocked reading the other end of the report pipe, and ends
// the child without running the parent's exit handlers.
[[noreturn]] void child_fails(int report, const std::string &why)
{
    (void)::write(report, why.data(), why.size());
    ::_exit(127);
}

}  // namespace

std::unique_ptr<Browser> Browser::start(const std::string &scratch, std::string &why_not)
{
    const std::string program = find_chromium();
    if (program.empty()) {
        why_not = "no chromium on PATH and TS_CHROMIUM is not set";
        return nullptr;
    }
    const std::string home = scratch + "/browser-home", profile = scratch + "/browser-profile";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(profile.c_str(), 0700);
    std::vector<std::string> argv = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe"};
    if (::geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back("about:blank");

    // A browser that dies must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // report tells the parent how the exec went. Its write end is close-on-exec, so a successful
    // exec closes it and the parent reads end of file, while a failure puts its text there first.
    int commands[2], replies[2], report[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        why_not = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died before prctl was called, for which no death signal would
        // arrive.
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        if (!leave_the_network())
            child_fails(report[1],
                        std::string("no network namespace of its own: ") + std::strerror(errno));
        // The protocol's pipe: commands on 3, replies on 4; by way of
        // descriptors above both, since either end may be 3 or 4 now.
        int in = ::fcntl(commands[0], F_DUPFD, 10), out = ::fcntl(replies[1], F_DUPFD, 10);
        // dup2 leaves its copies without close-on-exec, so 3 and 4 survive the exec while the
        // original pipe ends do not. The copies at 10 and above lack the flag as well and are
        // closed by hand.
        if (in < 0 || out < 0 || ::dup2(in, 3) != 3 || ::dup2(out, 4) != 4)
            child_fails(report[1], "dup2");
        ::close(in);
        ::close(out);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        // args only points into the strings of argv, which therefore must not change before execv.
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        child_fails(report[1], "exec " + program + ": " + std::strerror(errno));
    }
    ::close(commands[0]);
    ::close(replies[1]);
    ::close(report[1]);
    // The child's pipe ends were closed above; with the parent's copy of the report end still
    // open, the read below would never see end of file. Once pid_ is set, the destructor stops the
    // child on every later return of nullptr.
    std::unique_ptr<Browser> b(new Browser());
    b->pid_ = pid;
    b->to_browser_ = commands[1];
    b->from_browser_ = replies[0];
    char why[256];
    ssize_t n = ::read(report[0], why, sizeof why);
    ::close(report[0]);
    if (pid < 0 || n > 0) {
        why_not = pid < 0 ? std::string("fork: ") + std::strerror(errno)
                          : std::string(why, static_cast<std::size_t>(n));
        return nullptr;
    }
    try {
        // There is no session yet, so these two commands go to the browser itself. flatten lets
        // the page's messages share this pipe, told apart by sessionId.
        std::string target = b->call("Target.createTarget", {{"url", "about:blank"}}, false)
                                 .at("targetId")
                                 .get<std::string>();
        b->session_ =
            b->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)
                .at("sessionId")
                .get<std::string>();
        // The browser sends a domain's events only once it is enabled; open would wait in vain for
        // Page.loadEventFired without the first.
        for (const char *domain : {"Page.enable", "Network.enable", "Runtime.enable"})
            b->call(domain);
    } catch (const std::exception &e) {
        why_not = program + " did not start: " + e.what();
        return nullptr;
    }
    return b;
}

Browser::~Browser()
{
    if (pid_ <= 0)
        return;
    try {
        call("Browser.close", {}, false);
    } catch (const std::exception &) {
        // It is gone already, or will be killed below.
    }
    ::close(to_browser_);
    ::close(from_browser_);
    // Gives the browser about 5 s to end by itself, looking every 10 ms. After that the negative
    // pid kills its whole process group, which the child founded with setpgid, so its helper
    // processes go too.
    for (int waited = 0; waited < 5000; waited += 10) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        timespec t{0, 10 * 1000 * 1000};
        ::nanosleep(&t, nullptr);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

nlohmann::json Browser::call(const std::string &method, const nlohmann::json &params, bool to_page)
{
    long id = next_id_++;
    nlohmann::json message = {{"id", id}, {"method", method}};
    // The default argument is a null value, and such a command is sent without a params member.
    if (!params.is_null())
        message["params"] = params;
    if (to_page)
        message["sessionId"] = session_;
    std::string text = message.dump();
    text += '\0';
    if (!ts::write_fully(to_browser_, text.data(), text.size()))
        throw std::runtime_error("the browser is gone");
    return wait_reply(id);
}

// True also when nothing arrived within timeout_ms, so that callers can check their own deadline;
// false when polling or reading failed or the pipe was closed.
bool Browser::read_some(int timeout_ms)
{
    pollfd p{from_browser_, POLLIN, 0};
    int r = ts::retry_eintr([&] { return ::poll(&p, 1, timeout_ms); });
    if (r <= 0)
        return r == 0;
    char buf[64 * 1024];
    ssize_t n = ts::retry_eintr([&] { return ::read(from_browser_, buf, sizeof buf); });
    if (n <= 0)
        return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    // One read may bring several messages or part of one. After "{A}", a null byte and "{B", the
    // first is moved to received_ and "{B" stays buffered until its null byte comes.
    for (std::size_t end; (end = buffered_.find('\0')) != std::string::npos;) {
        received_.push_back(nlohmann::json::parse(buffered_.substr(0, end), nullptr, false));
        buffered_.erase(0, end + 1);
    }
    return true;
}

nlohmann::json Browser::wait_reply(long id)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t seen = 0;
    for (;;) {
        // seen only moves forward, so a message is looked at once per call. Events have no id and
        // get -1, which cannot match because ids start at 1.
        for (; seen < received_.size(); ++seen) {
            const nlohmann::json &m = received_[seen];
            if (m.value("id", -1L) != id)
                continue;
            if (m.contains("error"))
                throw std::runtime_error(m["error"].dump());
            return m.value("result", nlohmann::json::object());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no reply from the browser in 30 s");
        if (!read_some(100))
            throw std::runtime_error("the browser is gone");
    }
}

void Browser::open(const std::string &url)
{
    // Counted before navigating, because the load event may arrive while call is still waiting for
    // its reply. It is then already in received_, and the loop ends without another read.
    std::size_t before = events("Page.loadEventFired").size();
    call("Page.navigate", {{"url", url}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events("Page.loadEventFired").size() == before) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(url + " did not load in 30 s");
        if (!read_some(100))
            throw std::runtime_error("the browser is gone");
    }
}

nlohmann::json Browser::eval(const std::string &expression)
{
    nlohmann::json r =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (r.contains("exceptionDetails"))
        throw std::runtime_error("the page's script failed: " + r["exceptionDetails"].dump());
    // An expression that yields undefined has no value member in the reply and comes back as null.
    return r["result"].value("value", nlohmann::json());
}

std::vector<nlohmann::json> Browser::events(const std::string &method) const
{
    std::vector<nlohmann::json> out;
    for (const nlohmann::json &m : received_)
        if (m.value("method", "") == method)
            out.push_back(m.value("params", nlohmann::json::object()));
    return out;
}

std::string Browser::screenshot()
{
    return from_base64(call("Page.captureScreenshot", {{"format", "png"}}).value("data", ""));
}

// Collects 6 bits per character and emits a byte whenever 8 are there; other characters, padding
// included, are skipped. For "TWE=", T and W give 12 bits, so 'M' goes out and 4 remain; E makes
// 10, so 'a' goes out and the last 2 are dropped.
std::string from_base64(const std::string &text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace ts::test::service
