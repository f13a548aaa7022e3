/*
 * Maps a command name to its syntax table and handler, runs it and turns the outcome into an exit
 * status. run_cli looks the name up in kCommands; the handler parses its options against its
 * CommandSyntax, copies them into an options or request struct and passes that to the service,
 * client, show, fleet or demo code. The same tables produce the help texts, so parsing and help
 * share one list of options. Handlers report bad usage by throwing UsageError, which run_cli turns
 * into one line with a hint to the command's help. During a collection the signal handler and
 * run_collection share g_cancel.
 */
#include "cli/cli.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/collect_report.h"
#include "cli/options.h"
#include "client/control_client.h"
#include "client/progress.h"
#include "client/status.h"
#include "demo/demo.h"
#include "fleet/fleet.h"
#include "page/plan_text.h"
#include "page/summary.h"
#include "service/service.h"
#include "show/show.h"
#include "wire/control.h"

namespace ts::svc {
namespace {

// Written by hand, unlike the per-command help that help_text makes from the tables: a command
// added to kCommands appears here only when its line is added too.
constexpr const char *kUsage =
    "usage: techsupport COMMAND [OPTION]...\n"
    "       techsupport --version\n"
    "\n"
    "serve    run the tech-support service below $TMPDIR (or /tmp) until SIGINT or SIGTERM\n"
    "modules  list the modules the service knows\n"
    "cancel   stop the running collection (root and the service's user)\n"
    "collect  run one collection and write a bundle\n"
    "show     show a bundle, its directory or its .tar.gz: its header and table, or its manifest\n"
    "status   say whether modules and a service can meet below $TMPDIR, and what to do if not\n"
    "fleet    read the bundles a fleet's collection fetched into DIR, and write DIR/index.html\n"
    "demo     run a service, three example modules and three collections in a private root\n"
    "help     show this text, or with a command's name that command's help\n"
    "\n"
    "'techsupport COMMAND --help' shows a command's options and their defaults.\n";

// Each option is a name, a value placeholder (null for a plain switch), a description and the
// default as text. cmd_serve compares the names as strings, so renaming one here means renaming it
// there. The limits in the descriptions are text only; the bounds in force are those passed to
// option_number.
const CommandSyntax kServe = {
    "serve",
    "Runs the tech-support service below $TMPDIR (or /tmp) until SIGINT or SIGTERM.",
    {
        {"trust-uid", "UID", "also serve this numeric user id, 0 to 2147483647; may be repeated",
         "root and the service's own user only"},
        {"user-deadline", "SECONDS",
         "end a collection that another user than root and the service's asked for after this "
         "long, 1 to 604800",
         "3600"},
        {"quiet", nullptr, "do not log", "one line on standard error per notable happening"},
    },
    "Exit status: 0 after a stop by a signal, 1 when the service cannot start.\n",
};

// cmd_modules takes any parsed option to be --json, so a second option here needs a test by name
// there.
const CommandSyntax kModules = {
    "modules",
    "Lists the modules that the service knows.",
    {
        {"json", nullptr, "print a JSON array, one object per module", "a table"},
    },
    "Exit status: 0, or 1 when the service cannot be reached.\n",
};

const CommandSyntax kCancel = {
    "cancel",
    "Stops the running collection, whoever asked for it; only root and the service's\n"
    "own user may. The collection ends as an interrupted one: its bundle is written\n"
    "with what came, and its collect exits 2.",
    {},
    "Exit status: 0 when the collection was cancelled, 1 when none was running, the\n"
    "service refused or it cannot be reached.\n",
};

// collect_request tells these options apart by name, the event options through kEventOptions and
// the others through its if chain. An option added only here would parse and then have no effect.
// The defaults are wording for the help: when an option is absent, collect_request leaves the
// field as CollectRequest initialises it, so the two must be changed together.
const CommandSyntax kCollect = {
    "collect",
    "Runs one collection and writes a bundle: a directory, and DIR.tar.gz beside it.\n"
    "Progress goes to standard error. Standard output gets a table of what each\n"
    "module sent, its totals, a warning per registered file that did not come in,\n"
    "then the bundle's directory and, as the last line, the archive's path (with\n"
    "--json, one JSON document that holds all of it). The events are each given\n"
    "at most once; --basic when none is.",
    {
        {"basic", nullptr, "event: basic information", nullptr},
        {"detail", nullptr, "event: detailed information, into dump files", nullptr},
        {"mac", "MAC", "event: information matching a MAC address", nullptr},
        {"ip", "ADDRESS", "event: information matching an IPv4 address", nullptr},
        {"ipv6", "ADDRESS", "event: information matching an IPv6 address", nullptr},
        {"multi-ip", "A,B,...", "event: information matching several IPv4 addresses", nullptr},
        {"multi-ipv6", "A,B,...", "event: information matching several IPv6 addresses", nullptr},
        {"module", "NAME",
         "take only the modules of this name or shell-style pattern ('net/*', where '*' "
         "matches '/' too); may be repeated",
         "every connected module"},
        {"exclude", "NAME",
         "leave out the modules of this name or pattern, even those --module takes; may be "
         "repeated",
         nullptr},
        {"timeout", "SECONDS", "time each module has for each event, 1 to 86400", "200"},
        {"module-timeout", "NAME=SECONDS",
         "the time-out of each event for the modules of this name or pattern, 1 to 86400; may "
         "be repeated, the last that matches a module wins",
         "--timeout"},
        {"global-timeout", "SECONDS",
         "deadline of the whole collection, 1 to 604800: every event still pending then ends "
         "timed out and the bundle is finished as usual",
         "none"},
        {"no-skip", nullptr,
         "send a module that timed out on one event its other events too, each with its whole "
         "time-out",
         "they are skipped"},
        {"out", "DIR", "the existing directory in which the bundle is made",
         "the current directory"},
        {"redact", nullptr, "replace MAC, IPv4 and IPv6 addresses by placeholders", "off"},
        {"max-module-bytes", "BYTES",
         "what each module may bring to one event (output, dump files, collected files), 1 to "
         "2^50; the rest is discarded and counted in the manifest",
         "268435456 (256 MiB)"},
        {"dry-run", nullptr,
         "ask the service what a collection would take, sending no event: the modules and "
         "events, each module's files and whether each would be copied, the shared list, and "
         "the most the bundle could hold",
         nullptr},
        {"json", nullptr,
         "print one JSON document on standard output instead: the rows, totals, warnings, "
         "directory, archive and outcome (docs/collect.schema.json); with --dry-run, what it "
         "found",
         "the table and the paths"},
        {"quiet", nullptr,
         "print only the bundle's directory and the archive's path, and errors; no progress",
         nullptr},
    },
    "Exit status: 0 every module completed; 1 error, no bundle (a bad option too);\n"
    "2 partial results (a module timed out, was skipped, disconnected or ran out\n"
    "of space, or the collection was interrupted or passed its deadline); 3\n"
    "another collection is running; 4 the bundle could not be written whole. A\n"
    "dry run gives 0, or 1 when it cannot be made (no service, a name that\n"
    "matches no connected module).\n",
};

// The three options are modes of which cmd_show accepts one at a time. The last field names the
// operand, and cmd_show itself checks that exactly one is given.
const CommandSyntax kShow = {
    "show",
    "Shows a bundle that collect wrote, from its directory or from its .tar.gz\n"
    "(read in place, nothing unpacked): where and with what it was made, what was\n"
    "asked, how it ended, and the table of its modules and events that collect\n"
    "printed.",
    {
        {"json", nullptr, "print the manifest instead, as JSON", nullptr},
        {"html", nullptr,
         "write the bundle's page again from its manifest and print its path: "
         "index.html in the directory, or for NAME.tar.gz NAME.html beside it, linking "
         "into the directory NAME that the archive unpacks to",
         nullptr},
        {"verify", nullptr,
         "check every file's size and SHA-256 against the manifest, and an archive against "
         "NAME.tar.gz.sha256 when it is beside it; list every file changed, missing or extra",
         nullptr},
    },
    "Exit status: the collection's, as collect gave it: 0 every module completed,\n"
    "2 partial results, 4 the bundle could not be written whole; 1 the bundle\n"
    "cannot be read or the page cannot be written (a bad option too). With\n"
    "--verify: 0 every file matches, 5 one does not.\n",
    "BUNDLE",
};

// cmd_fleet treats every option other than json as unpack, so a third one needs its own branch
// there.
const CommandSyntax kFleet = {
    "fleet",
    "Reads the bundles that the collection playbook fetched into DIR (one\n"
    "directory per device, DIR/NAME/, and DIR/fleet.json), each archive in place\n"
    "and verified against its manifest and its .sha256, and writes DIR/index.html:\n"
    "the devices by modules, each device's outcome, duration and case, links to\n"
    "its archive, and the devices that could not be reached. Standard output gets\n"
    "a table of the devices. A device whose archive fails its checksum is failed.",
    {
        {"json", nullptr, "print one JSON document instead of the table", "the table"},
        {"unpack", nullptr,
         "unpack each verified archive beside itself (DIR/NAME/BUNDLE/) and link its page",
         "archives are only read"},
    },
    "Exit status: 0 every device is ok; 2 one is partial, failed or unreachable;\n"
    "1 DIR cannot be read or the page cannot be written (a bad option too).\n",
    "DIR",
};

const CommandSyntax kDemo = {
    "demo",
    "Runs a service, three example modules and a basic, a detail and a match\n"
    "collection in a private root, then copies the bundles and logs out.",
    {
        {"module-program", "PATH", "the example module program to run",
         "techsupport-example-module beside this program"},
        {"out", "DIR", "where the demo makes its output directory techsupport-demo-XXXXXX",
         "$TMPDIR, or /tmp"},
    },
    "Exit status: 0 every collection completed, 2 one did not, 1 an error.\n",
};

// cmd_status takes the presence of any option as --json, so another option here would switch to
// JSON as well.
const CommandSyntax kStatus = {
    "status",
    "Says, for the temporary root in force ($TMPDIR, or /tmp), whether the runtime\n"
    "directories are there and safe (owner, mode), whether a service listens on\n"
    "each socket and answers, which modules are connected, what the service\n"
    "refused lately and why, whether the shared dump-file list holds lines, and\n"
    "the free space that the experience collection sees: one line per finding,\n"
    "\"ok\", \"note\" or \"problem\", each problem followed by what to do.",
    {
        {"json", nullptr, "print one JSON object: the findings and the service's answers",
         "lines of text"},
    },
    "Exit status: 0 nothing needs doing; 1 a problem was found (or a bad option).\n",
};

// Having a syntax of its own lets help go through the same lookup and parsing as the other
// commands, "help --help" included. There is no exit status text, and the brackets show that the
// operand may be left out.
const CommandSyntax kHelpCommand = {
    "help",      "Shows the commands, or with a command's name that command's help.", {}, nullptr,
    "[COMMAND]",
};

// Counts the signals received since cmd_collect installed the handler; run_collection gets its
// address. volatile sig_atomic_t is the type that a signal handler may write under the language
// rules.
volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_interrupt(int)
{
    g_cancel = g_cancel + 1;
}

// Parses a command's options; prints its help and returns false for --help.
bool parse(const CommandSyntax &syntax, int argc, char **argv, std::vector<ParsedOption> &parsed)
{
    // Drops the program's name, so that the parser gets the command's name in the place of argv[0]
    // and the options after it. Callers return 0 when this function gives false, since the help
    // has then been printed already.
    if (parse_options(syntax, argc - 1, argv + 1, parsed))
        return true;
    std::fputs(help_text(syntax).c_str(), stdout);
    return false;
}

int cmd_serve(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kServe, argc, argv, parsed))
        return 0;
    // Options not given leave the defaults of ServeOptions in place.
    ServeOptions options;
    for (const ParsedOption &o : parsed) {
        // The limit INT_MAX also keeps out (uid_t)-1, which with a 32-bit uid_t is 4294967295 and
        // which system calls such as chown and setreuid take as "leave unchanged".
        if (o.name == "trust-uid")
            options.trusted_uids.push_back(static_cast<uid_t>(option_number(o, 0, INT_MAX)));
        else if (o.name == "user-deadline")
            options.user_deadline = std::chrono::seconds(
                option_number(o, 1, static_cast<long>(ServeOptions::kMaxUserDeadline.count())));
        else if (o.name == "quiet")
            options.verbose = false;
    }
    return serve(RuntimePaths::from_environment(), options);
}

int cmd_modules(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kModules, argc, argv, parsed))
        return 0;
    // Enough as a test because json is the only option in kModules.
    bool json = !parsed.empty();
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
    std::printf("%-8s %-32s %-12s %-5s %-12s %-12s %s\n", "PID", "NAME", "STATE", "TIMES",
                "LAST-EVENT", "LAST-RESULT", "EVENTS");
    // An absent value is null in the listing, "-" in the table.
    auto text = [](const nlohmann::json &m, const char *key) {
        // The type is tested because json::value() falls back to its default only for an absent
        // key; on a key that is present but null it would throw a type error and cut the table
        // short.
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string("-");
    };
    // Joins the event names with commas, so ["basic","detail"] becomes "basic,detail". Elements
    // that are not strings are skipped, and a list that yields nothing shows as "-".
    auto events = [](const nlohmann::json &m) {
        std::string out;
        for (const auto &e : m.value("events", nlohmann::json::array()))
            if (e.is_string())
                out += (out.empty() ? "" : ",") + e.get<std::string>();
        return out.empty() ? std::string("-") : out;
    };
    // The events come last because their text has no bounded width and would push later columns
    // out of line.
    for (const auto &m : modules)
        std::printf("%-8d %-32s %-12s %-5d %-12s %-12s %s\n", m.value("pid", 0),
                    text(m, "name").c_str(), text(m, "state").c_str(), m.value("tech_times", 0),
                    text(m, "last_event").c_str(), text(m, "last_result").c_str(),
                    events(m).c_str());
    return 0;
}

int cmd_cancel(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kCancel, argc, argv, parsed))
        return 0;
    try {
        // The call is evaluated before printf runs, so when it throws nothing has been written to
        // stdout and only the error line appears.
        std::printf("cancelled the collection of %s\n",
                    cancel_collection(RuntimePaths::from_environment()).c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport: %s\n", e.what());
        return kExitError;
    }
    return 0;
}

// The events named by the options "basic" to "multi-ipv6" of kCollect.
constexpr std::pair<const char *, std::int32_t> kEventOptions[] = {
    {"basic", kBasic},
    {"detail", kDetail},
    {"mac", kMatchMac},
    {"ip", kMatchIp},
    {"ipv6", kMatchIpv6},
    {"multi-ip", kMatchMultiIp},
    {"multi-ipv6", kMatchMultiIpv6},
};

// "NAME=SECONDS" of --module-timeout; NAME may hold "=" itself.
ModuleTimeout module_timeout(const ParsedOption &o)
{
    // Splits at the last "=", as the seconds cannot hold one: "net=a=30" has its last "=" at index
    // 5, which gives the name "net=a" and the text "30". A missing "=" or an empty name, as in
    // "=30", is refused below.
    std::size_t eq = o.value.rfind('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--" + o.name + ": '" + o.value + "' is not NAME=SECONDS");
    return {o.value.substr(0, eq), static_cast<int>(number_in(o.name, o.value.substr(eq + 1), 1,
                                                              CollectRequest::kMaxTimeout))};
}

// What collect prints besides the request it makes.
struct CollectOutput {
    // Makes cmd_collect return after asking for the plan, before it installs signal handlers or
    // starts a collection.
    bool dry_run = false;
    // Goes before quiet: with both set the JSON document is still printed, and quiet only takes
    // away the progress.
    bool json = false;
    // Drops the progress, the table and the warnings; the outcome's message and the two paths are
    // still printed.
    bool quiet = false;
};

// Fills output with what concerns printing and returns the rest as a request that has passed
// validate(). Anything wrong is thrown as UsageError, so the caller never sees a half-checked
// request.
CollectRequest collect_request(const std::vector<ParsedOption> &parsed, CollectOutput &output)
{
    CollectRequest r;
    std::string out_dir = ".";
    for (const ParsedOption &o : parsed) {
        // The event options are looked up in the table, so they need no branch in the chain below.
        // Events are appended in command-line order: "--detail --basic" asks for detail first. For
        // a switch such as --basic the option's value becomes the event's body.
        for (const auto &[name, code] : kEventOptions)
            if (o.name == name)
                r.events.push_back({code, o.value});
        if (o.name == "module")
            r.modules.push_back(o.value);
        else if (o.name == "exclude")
            r.excluded.push_back(o.value);
        else if (o.name == "timeout")
            r.timeout_s = static_cast<int>(option_number(o, 1, CollectRequest::kMaxTimeout));
        else if (o.name == "module-timeout")
            r.module_timeouts.push_back(module_timeout(o));
        else if (o.name == "global-timeout")
            r.global_timeout_s =
                static_cast<int>(option_number(o, 1, CollectRequest::kMaxGlobalTimeout));
        else if (o.name == "no-skip")
            r.skip_after_timeout = false;
        else if (o.name == "dry-run")
            output.dry_run = true;
        else if (o.name == "json")
            output.json = true;
        else if (o.name == "quiet")
            output.quiet = true;
        else if (o.name == "out")
            out_dir = o.value;
        else if (o.name == "redact")
            r.redact = true;
        else if (o.name == "max-module-bytes")
            r.max_module_bytes = static_cast<std::uint64_t>(
                option_number(o, 1, static_cast<long>(CollectRequest::kMaxMaxModuleBytes)));
    }
    // Checked after the loop so that the order of the two options does not matter.
    if (output.quiet && output.dry_run)
        throw UsageError("--quiet and --dry-run exclude each other");
    if (r.events.empty())
        r.events.push_back({kBasic, ""});
    // The path has to become absolute here, as it goes into a request and must not depend on a
    // working directory later. With "." in /tmp, absolute gives "/tmp/.", normalising gives
    // "/tmp/" and the trailing slash is cut to leave "/tmp"; "/" alone is kept as it is.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(out_dir, ec);
    if (ec || !std::filesystem::is_directory(absolute, ec))
        throw UsageError("--out " + out_dir + " is not a directory");
    r.out_dir = absolute.lexically_normal().string();
    if (r.out_dir.size() > 1 && r.out_dir.back() == '/')
        r.out_dir.pop_back();
    // Translated so that run_cli adds the hint to the command's help, which it does only for
    // UsageError.
    try {
        r.validate();
    } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
    }
    return r;
}

// The columns of the terminal on standard error, or 80.
std::size_t terminal_width()
{
    // The fallback serves two cases: the ioctl fails when standard error is not a terminal, and a
    // terminal whose size was never set reports 0 columns.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Returns 0 whenever a plan came back. A failure to get one is an exception that passes through
// cmd_collect to run_cli, which makes it kExitError.
int dry_run(const CollectRequest &request, const CollectOutput &output)
{
    nlohmann::json plan = fetch_plan(RuntimePaths::from_environment(), request);
    if (output.json)
        std::printf("%s\n", json_text(plan, 2).c_str());
    else
        std::fputs(plan_text(plan).c_str(), stdout);
    return 0;
}

int cmd_collect(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kCollect, argc, argv, parsed))
        return 0;
    CollectOutput output;
    CollectRequest request = collect_request(parsed, output);
    // Keeps the whole command line, program name included, in the request. It is set here because
    // collect_request sees only the parsed options.
    request.command_line.assign(argv, argv + argc);
    if (output.dry_run)
        return dry_run(request, output);
    // Installed only for a real collection: during a dry run, or while options are parsed, a
    // signal still ends the process in the default way. From here on it only raises g_cancel, and
    // run_collection has to notice it. With sa_flags at 0 there is no SA_RESTART, so an
    // interrupted blocking call can fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Built even with --quiet, but then a null pointer is passed below in its place.
    Progress progress(stderr, ::isatty(STDERR_FILENO) != 0, terminal_width());
    CollectOutcome out = run_collection(RuntimePaths::from_environment(), request,
                                        output.quiet ? nullptr : &progress, &g_cancel);
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default one
    // would throw, and a finished collection would end without its report. This branch returns
    // before the table and the paths, so that stdout holds nothing but the one document.
    if (output.json) {
        // ASCII only, as show --json: the texts came from modules.
        std::printf("%s\n", collect_report(out)
                                .dump(2, ' ', true, nlohmann::json::error_handler_t::replace)
                                .c_str());
        if (!out.message.empty())
            std::fprintf(stderr, "techsupport: %s\n", out.message.c_str());
        return out.exit;
    }
    if (!output.quiet)
        std::fputs(summary_text(out.summary, out.totals, out.file_warnings).c_str(), stdout);
    if (!output.quiet)
        for (const std::string &warning : out.warnings)
            std::fprintf(stderr, "techsupport: warning: %s\n", warning.c_str());
    // Printed with --quiet too, since it says why a collection failed or fell short.
    if (!out.message.empty())
        std::fprintf(stderr, "techsupport: %s\n", out.message.c_str());
    // A script takes the last line: the file to send to support, or the
    // directory when no archive could be made.
    if (!out.bundle.empty())
        std::printf("%s\n", out.bundle.c_str());
    if (!out.archive.empty())
        std::printf("%s\n", out.archive.c_str());
    return out.exit;
}

int cmd_show(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    std::vector<std::string> operands;
    // Calls parse_options directly because parse() has no way to hand back operands; the help case
    // is therefore repeated here.
    if (!parse_options(kShow, argc - 1, argv + 1, parsed, &operands)) {
        std::fputs(help_text(kShow).c_str(), stdout);
        return 0;
    }
    // operands[1] is read only when there are at least two operands, as the empty case takes the
    // other arm.
    if (operands.size() != 1)
        throw UsageError(operands.empty() ? "no bundle given"
                                          : "unexpected argument " + operands[1]);
    ShowOptions options;
    options.bundle = operands[0];
    std::vector<std::string> modes;
    // The conditional expression yields the member itself, which is then set to true. Whatever is
    // neither json nor html sets verify, so a fourth option needs its own arm. The names are
    // collected for the message below.
    for (const ParsedOption &o : parsed) {
        (o.name == "json" ? options.json : o.name == "html" ? options.html : options.verify) = true;
        modes.push_back("--" + o.name);
    }
    if (modes.size() > 1)
        throw UsageError(modes[0] + " and " + modes[1] + " exclude each other");
    return run_show(options);
}

int cmd_fleet(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    std::vector<std::string> operands;
    if (!parse_options(kFleet, argc - 1, argv + 1, parsed, &operands)) {
        std::fputs(help_text(kFleet).c_str(), stdout);
        return 0;
    }
    if (operands.size() != 1)
        throw UsageError(operands.empty() ? "no directory given"
                                          : "unexpected argument " + operands[1]);
    FleetOptions options;
    options.dir = operands[0];
    // Picks the member to set: json for that name and unpack for the only other option in kFleet.
    for (const ParsedOption &o : parsed)
        (o.name == "json" ? options.json : options.unpack) = true;
    return run_fleet(options);
}

int cmd_demo(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kDemo, argc, argv, parsed))
        return 0;
    DemoOptions options;
    // Both options of kDemo take a path, so one assignment serves them: "out" goes to out_parent
    // and the other name to module_program.
    for (const ParsedOption &o : parsed)
        (o.name == "out" ? options.out_parent : options.module_program) = o.value;
    return run_demo(options);
}

int cmd_status(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kStatus, argc, argv, parsed))
        return 0;
    // The flag tells the report whether TMPDIR was set at all, as distinct from the paths that
    // result. A variable set to the empty string counts as set.
    StatusReport report =
        gather_status(RuntimePaths::from_environment(), std::getenv("TMPDIR") != nullptr);
    if (parsed.empty())
        std::fputs(report.text().c_str(), stdout);
    else
        std::printf("%s\n", json_text(report.to_json(), 2).c_str());
    // A found problem gives the same status as a bad option, so a script that needs to tell them
    // apart has to read the output.
    return report.needs_action() ? kExitError : 0;
}

// Declared ahead because of a cycle: cmd_help looks commands up in kCommands, and kCommands holds
// the address of cmd_help.
const CommandSyntax *find_command(std::string_view name);
int usage_error(const std::string &what, const std::string &command);

int cmd_help(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    std::vector<std::string> operands;
    if (!parse_options(kHelpCommand, argc - 1, argv + 1, parsed, &operands)) {
        std::fputs(help_text(kHelpCommand).c_str(), stdout);
        return 0;
    }
    if (operands.size() > 1)
        throw UsageError("unexpected argument " + operands[1]);
    if (operands.empty()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const CommandSyntax *command = find_command(operands[0]);
    // Returned rather than thrown: run_cli would point a UsageError at 'techsupport help --help',
    // while the empty command name here gives 'techsupport --help', which lists the commands.
    if (command == nullptr)
        return usage_error("no such command " + operands[0], "");
    std::fputs(help_text(*command).c_str(), stdout);
    return 0;
}

// Ties a syntax to its handler. The syntax is held by reference, so it must outlive the entry; the
// tables above do, being constants at namespace scope.
struct Command {
    const CommandSyntax &syntax;
    // Receives the process's full argc and argv, with the command's name still at argv[1]; the
    // parsing step removes the program's name.
    int (*run)(int argc, char **argv);
};

// The lookup goes by the name inside each syntax, so the order of entries is free as long as the
// names differ.
const Command kCommands[] = {
    {kServe, cmd_serve},     {kModules, cmd_modules}, {kCancel, cmd_cancel},
    {kCollect, cmd_collect}, {kShow, cmd_show},       {kStatus, cmd_status},
    {kFleet, cmd_fleet},     {kDemo, cmd_demo},       {kHelpCommand, cmd_help},
};

// Returns null for a name that no entry has, the empty one included; run_cli and find_command both
// test for it.
const Command *command_named(std::string_view name)
{
    for (const Command &c : kCommands)
        if (name == c.syntax.name)
            return &c;
    return nullptr;
}

const CommandSyntax *find_command(std::string_view name)
{
    const Command *c = command_named(name);
    return c ? &c->syntax : nullptr;
}

// A usage error: one line that says what is wrong and where help is.
int usage_error(const std::string &what, const std::string &command)
{
    // The command's name is followed by a space only when there is one: "show" gives 'techsupport
    // show --help' and "" gives 'techsupport --help'. The joined string is a temporary that lives
    // until fprintf has returned.
    std::fprintf(stderr, "techsupport: %s; try 'techsupport %s--help'\n", what.c_str(),
                 command.empty() ? "" : (command + " ").c_str());
    return kExitError;
}

}  // namespace

int run_cli(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    // These spellings are tested before the lookup because they are not entries of kCommands and
    // would be reported as unknown commands.
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("techsupport %s\n", TECHSUPPORT_VERSION);
        return 0;
    }
    const Command *c = command_named(command);
    if (c == nullptr)
        return usage_error(command.empty() ? "no command given" : "unknown command " + command, "");
    // The handler for UsageError has to stand first, since the general one would catch it as well
    // and leave out the hint to the command's help. Both give kExitError, so the status does not
    // tell bad usage from a failure at run time.
    try {
        return c->run(argc, argv);
    } catch (const UsageError &e) {
        return usage_error(e.what(), command);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "techsupport: %s\n", e.what());
        return kExitError;
    }
}

}  // namespace ts::svc
