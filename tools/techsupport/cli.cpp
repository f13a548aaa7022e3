/*
 * Turns the command line into one subcommand and its exit status. run_cli picks the handler by
 * argv[1]; serve, modules and collect then walk the remaining arguments through Args and call the
 * service or client code with paths taken from the environment. Bad usage does not return to the
 * caller: usage_error prints and ends the process. Exceptions that a handler lets through come
 * back to run_cli, which prints their text and returns kExitError. For collect, a signal handler
 * and run_collection share the counter g_cancel.
 */
#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "control.h"
#include "progress.h"
#include "service.h"

namespace tsvc {
namespace {

constexpr const char *kUsage =
    "usage: techsupport serve [--trust-uid UID]... [--quiet]\n"
    "       techsupport modules [--json]\n"
    "       techsupport collect [--basic] [--detail] [--mac M] [--ip A] [--ipv6 A]\n"
    "                           [--multi-ip A,B,...] [--multi-ipv6 A,B,...]\n"
    "                           [--module NAME]... [--timeout S] [--out DIR] [--redact]\n"
    "                           [--max-module-bytes N]\n"
    "       techsupport demo [--module-program PATH]\n"
    "\n"
    "serve    run the tech-support service below $TMPDIR (or /tmp) until SIGINT or SIGTERM\n"
    "modules  list the modules the service knows\n"
    "collect  run one collection (basic when no event is named) and write a bundle;\n"
    "         the bundle's directory is the last line of output, its archive is DIR.tar.gz\n"
    "demo     run a service, three example modules and three collections in a private TMPDIR\n"
    "\n"
    "exit status of collect: 0 every module completed, 1 error (no bundle), 2 partial\n"
    "results (a module timed out, disconnected or ran out of space, or the collection was\n"
    "interrupted), 3 another collection is running, 4 the bundle could not be written whole\n";

// Written by on_interrupt and read through the pointer that cmd_collect gives run_collection.
// volatile sig_atomic_t is the type that the language lets a signal handler write. It counts
// rather than being a flag, so a reader can tell a second signal from the first.
volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_interrupt(int)
{
    g_cancel = g_cancel + 1;
}

// Callers rely on this never returning: Args::value and number have no error result of their own
// and simply go on with a good value. std::exit does not unwind the stack, so destructors of the
// callers' locals do not run.
[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "techsupport: %s\n%s", message.c_str(), kUsage);
    std::exit(kExitError);
}

// Walks the arguments after the subcommand.
class Args {
public:
    // Skips the program name and the subcommand. This needs argc >= 2, which holds because run_cli
    // gets to a subcommand only after matching argv[1].
    Args(int argc, char **argv) : argv_(argv + 2, argv + argc) {}
    bool next(std::string &arg)
    {
        if (pos_ >= argv_.size())
            return false;
        arg = argv_[pos_++];
        return true;
    }
    // Takes the next argument whatever it looks like: in "--out --redact" the directory is
    // "--redact" and the option is consumed.
    std::string value(const std::string &option)
    {
        if (pos_ >= argv_.size())
            usage_error(option + " needs a value");
        return argv_[pos_++];
    }

private:
    std::vector<std::string> argv_;
    std::size_t pos_ = 0;
};

// Reads a whole decimal number in [low, high] or ends the process with a usage error, so callers
// can cast the result without another check as long as their bounds fit the target type.
long number(const std::string &text, const std::string &option, long low, long high)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Each test catches a different input: "" would otherwise read as 0 and pass where low is 0,
    // as for --trust-uid; "12x" leaves end at the x; a value too big for long sets errno to
    // ERANGE.
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        usage_error(option + " needs a number from " + std::to_string(low) + " to " +
                    std::to_string(high));
    return v;
}

int cmd_serve(int argc, char **argv)
{
    ServeOptions options;
    Args args(argc, argv);
    std::string arg;
    while (args.next(arg)) {
        if (arg == "--trust-uid")
            options.trusted_uids.push_back(
                static_cast<uid_t>(number(args.value(arg), arg, 0, INT_MAX)));
        else if (arg == "--quiet")
            options.verbose = false;
        else
            usage_error("unknown option " + arg);
    }
    return serve(RuntimePaths::from_environment(), options);
}

// Lists the names of the set bits in code order, joined by commas: bits 0 and 2 give the names of
// events 0 and 2. A mask of 0 stands for no restriction and is shown as "all".
std::string mask_text(std::uint32_t mask)
{
    if (mask == 0)
        return "all";
    std::string out;
    for (std::int32_t code = 0; code < kEventCount; ++code)
        if ((mask & (1u << code)) != 0) {
            if (!out.empty())
                out += ',';
            out += event_name(code);
        }
    // Bits from kEventCount up have no name and are shown together in hex, so that none is dropped
    // silently. If kEventCount were 7, the mask 0x181 would give the name of event 0 and then
    // "0x180".
    std::uint32_t rest = mask & ~((1u << kEventCount) - 1);
    if (rest != 0) {
        // Large enough for any 32-bit value: "0x", eight digits and the terminator take 11 bytes.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", rest);
        if (!out.empty())
            out += ',';
        out += hex;
    }
    return out;
}

int cmd_modules(int argc, char **argv)
{
    bool json = false;
    Args args(argc, argv);
    std::string arg;
    while (args.next(arg)) {
        if (arg == "--json")
            json = true;
        else
            usage_error("unknown option " + arg);
    }
    nlohmann::json modules;
    try {
        modules = fetch_modules(RuntimePaths::from_environment());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport: %s\n", e.what());
        return kExitError;
    }
    if (json) {
        std::printf("%s\n", json_text(modules, 2).c_str());
        return 0;
    }
    std::printf("%-8s %-32s %-12s %-5s %-28s %-12s %s\n", "PID", "NAME", "STATE", "TIMES", "EVENTS",
                "LAST-EVENT", "LAST-RESULT");
    // The strings behind the c_str() calls are temporaries that live until the end of the full
    // expression, so the pointers stay valid for the whole printf.
    for (const auto &m : modules)
        std::printf("%-8d %-32s %-12s %-5d %-28s %-12s %s\n", m.value("pid", 0),
                    m.value("name", "").c_str(), m.value("state", "").c_str(),
                    m.value("tech_times", 0), mask_text(m.value("mask", 0u)).c_str(),
                    m.value("last_event", "").empty() ? "-" : m.value("last_event", "").c_str(),
                    m.value("last_result", "").empty() ? "-" : m.value("last_result", "").c_str());
    return 0;
}

// Builds a request that has passed validate(), or ends the process with a usage error. Events keep
// the order of the command line, and nothing in the loop drops a repeated one.
CollectRequest parse_collect(int argc, char **argv)
{
    CollectRequest r;
    std::string out_dir = ".";
    Args args(argc, argv);
    std::string arg;
    auto add = [&r](std::int32_t code, std::string body) {
        r.events.push_back({code, std::move(body)});
    };
    while (args.next(arg)) {
        if (arg == "--basic")
            add(kBasic, "");
        else if (arg == "--detail")
            add(kDetail, "");
        else if (arg == "--mac")
            add(kMatchMac, args.value(arg));
        else if (arg == "--ip")
            add(kMatchIp, args.value(arg));
        else if (arg == "--ipv6")
            add(kMatchIpv6, args.value(arg));
        else if (arg == "--multi-ip")
            add(kMatchMultiIp, args.value(arg));
        else if (arg == "--multi-ipv6")
            add(kMatchMultiIpv6, args.value(arg));
        else if (arg == "--module")
            r.modules.push_back(args.value(arg));
        else if (arg == "--timeout")
            r.timeout_s = static_cast<int>(number(args.value(arg), arg, 1, 86400));
        else if (arg == "--out")
            out_dir = args.value(arg);
        else if (arg == "--redact")
            r.redact = true;
        else if (arg == "--max-module-bytes")
            r.max_module_bytes = static_cast<std::uint64_t>(number(
                args.value(arg), arg, 1, static_cast<long>(CollectRequest::kMaxMaxModuleBytes)));
        else
            usage_error("unknown option " + arg);
    }
    // Can only be decided after the loop, since an event option may come last.
    if (r.events.empty())
        add(kBasic, "");
    std::error_code ec;
    auto absolute = std::filesystem::absolute(out_dir, ec);
    if (ec || !std::filesystem::is_directory(absolute, ec))
        usage_error("--out " + out_dir + " is not a directory");
    // Normalising "." in /tmp goes from "/tmp/." to "/tmp/"; the trailing slash is then cut to
    // give "/tmp". The size test below keeps the root directory "/" from becoming an empty string.
    r.out_dir = absolute.lexically_normal().string();
    if (r.out_dir.size() > 1 && r.out_dir.back() == '/')
        r.out_dir.pop_back();
    // Caught here so that a rejected request ends with the usage text; in run_cli it would be
    // reported as a plain error.
    try {
        r.validate();
    } catch (const std::invalid_argument &e) {
        usage_error(e.what());
    }
    return r;
}

int cmd_collect(int argc, char **argv)
{
    CollectRequest request = parse_collect(argc, argv);
    // The handlers go in only after parsing, so until then a signal ends the process as usual.
    // sa_flags stays 0, without SA_RESTART, so a blocking call that a signal interrupts can fail
    // with EINTR instead of being resumed unnoticed.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Progress progress(stderr, ::isatty(STDERR_FILENO) != 0);
    CollectOutcome out =
        run_collection(RuntimePaths::from_environment(), request, &progress, &g_cancel);
    if (!out.summary.empty()) {
        std::printf("%-32s %-18s %-13s %s\n", "MODULE", "EVENT", "STATUS", "BYTES");
        for (const auto &row : out.summary)
            std::printf("%-32s %-18s %-13s %llu\n", row.value("module", "").c_str(),
                        row.value("event", "").c_str(), row.value("status", "").c_str(),
                        row.value("bytes", 0ull));
    }
    for (const std::string &warning : out.warnings)
        std::fprintf(stderr, "techsupport: warning: %s\n", warning.c_str());
    if (!out.message.empty())
        std::fprintf(stderr, "techsupport: %s\n", out.message.c_str());
    if (!out.archive.empty())
        std::printf("archive: %s\n", out.archive.c_str());
    // Has to stay the last output on stdout: the usage text promises scripts the bundle's
    // directory there. Warnings and the message go to stderr for that reason.
    if (!out.bundle.empty())
        std::printf("%s\n", out.bundle.c_str());
    return out.exit;
}

}  // namespace

int run_cli(int argc, char **argv)
{
    std::string_view command = argc > 1 ? argv[1] : "";
    try {
        if (command == "serve")
            return cmd_serve(argc, argv);
        if (command == "modules")
            return cmd_modules(argc, argv);
        if (command == "collect")
            return cmd_collect(argc, argv);
        if (command == "demo")
            return run_demo(argc, argv);
        if (command == "help" || command == "--help" || command == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport: %s\n", e.what());
        return kExitError;
    }
    // Reached only when no command matched. usage_error does not return, so the function needs no
    // return statement here.
    usage_error(command.empty() ? "no command given" : "unknown command " + std::string(command));
}

}  // namespace tsvc
