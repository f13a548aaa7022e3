#include "cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "client/control_client.h"
#include "client/progress.h"
#include "demo/demo.h"
#include "page/summary.h"
#include "service/service.h"
#include "show/show.h"
#include "wire/control.h"

namespace ts::svc {
namespace {

constexpr const char *kUsage =
    "usage: techsupport COMMAND [OPTION]...\n"
    "       techsupport --version\n"
    "\n"
    "serve    run the tech-support service below $TMPDIR (or /tmp) until SIGINT or SIGTERM\n"
    "modules  list the modules the service knows\n"
    "cancel   stop the running collection (root and the service's user)\n"
    "collect  run one collection and write a bundle\n"
    "show     show a bundle, its directory or its .tar.gz: its header and table, or its manifest\n"
    "demo     run a service, three example modules and three collections in a private root\n"
    "help     show this text, or with a command's name that command's help\n"
    "\n"
    "'techsupport COMMAND --help' shows a command's options and their defaults.\n";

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

const CommandSyntax kCollect = {
    "collect",
    "Runs one collection and writes a bundle: a directory, and DIR.tar.gz beside it.\n"
    "Progress goes to standard error. Standard output gets a table of what each\n"
    "module sent, its totals, a warning per registered file that did not come in,\n"
    "then the bundle's directory and, as the last line, the archive's path. The\n"
    "events are each given at most once; --basic when none is.",
    {
        {"basic", nullptr, "event: basic information", nullptr},
        {"detail", nullptr, "event: detailed information, into dump files", nullptr},
        {"mac", "MAC", "event: information matching a MAC address", nullptr},
        {"ip", "ADDRESS", "event: information matching an IPv4 address", nullptr},
        {"ipv6", "ADDRESS", "event: information matching an IPv6 address", nullptr},
        {"multi-ip", "A,B,...", "event: information matching several IPv4 addresses", nullptr},
        {"multi-ipv6", "A,B,...", "event: information matching several IPv6 addresses", nullptr},
        {"module", "NAME", "take only this module; may be repeated", "every connected module"},
        {"timeout", "SECONDS", "time each module has for each event, 1 to 86400", "200"},
        {"out", "DIR", "the existing directory in which the bundle is made",
         "the current directory"},
        {"redact", nullptr, "replace MAC, IPv4 and IPv6 addresses by placeholders", "off"},
        {"max-module-bytes", "BYTES",
         "what each module may bring to one event (output, dump files, collected files), 1 to "
         "2^50; the rest is discarded and counted in the manifest",
         "268435456 (256 MiB)"},
    },
    "Exit status: 0 every module completed; 1 error, no bundle (a bad option too);\n"
    "2 partial results (a module timed out, disconnected or ran out of space, or\n"
    "the collection was interrupted); 3 another collection is running; 4 the\n"
    "bundle could not be written whole.\n",
};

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
    },
    "Exit status: the collection's, as collect gave it: 0 every module completed,\n"
    "2 partial results, 4 the bundle could not be written whole; 1 the bundle\n"
    "cannot be read or the page cannot be written (a bad option too).\n",
    "BUNDLE",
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

const CommandSyntax kHelpCommand = {
    "help",
    "Shows the commands, or with a command's name that command's help.",
    {},
    nullptr,
};

volatile std::sig_atomic_t g_cancel = 0;

extern "C" void on_interrupt(int)
{
    g_cancel = g_cancel + 1;
}

// Parses a command's options; prints its help and returns false for --help.
bool parse(const CommandSyntax &syntax, int argc, char **argv, std::vector<ParsedOption> &parsed)
{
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
    ServeOptions options;
    for (const ParsedOption &o : parsed) {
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
    std::uint32_t rest = mask & ~((1u << kEventCount) - 1);
    if (rest != 0) {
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
    std::vector<ParsedOption> parsed;
    if (!parse(kModules, argc, argv, parsed))
        return 0;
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
    std::printf("%-8s %-32s %-12s %-5s %-28s %-12s %s\n", "PID", "NAME", "STATE", "TIMES", "EVENTS",
                "LAST-EVENT", "LAST-RESULT");
    // An absent value is null in the listing, "-" in the table.
    auto text = [](const nlohmann::json &m, const char *key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string("-");
    };
    for (const auto &m : modules)
        std::printf("%-8d %-32s %-12s %-5d %-28s %-12s %s\n", m.value("pid", 0),
                    text(m, "name").c_str(), text(m, "state").c_str(), m.value("tech_times", 0),
                    mask_text(m.value("mask", 0u)).c_str(), text(m, "last_event").c_str(),
                    text(m, "last_result").c_str());
    return 0;
}

int cmd_cancel(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kCancel, argc, argv, parsed))
        return 0;
    try {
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

CollectRequest collect_request(const std::vector<ParsedOption> &parsed)
{
    CollectRequest r;
    std::string out_dir = ".";
    for (const ParsedOption &o : parsed) {
        for (const auto &[name, code] : kEventOptions)
            if (o.name == name)
                r.events.push_back({code, o.value});
        if (o.name == "module")
            r.modules.push_back(o.value);
        else if (o.name == "timeout")
            r.timeout_s = static_cast<int>(option_number(o, 1, 86400));
        else if (o.name == "out")
            out_dir = o.value;
        else if (o.name == "redact")
            r.redact = true;
        else if (o.name == "max-module-bytes")
            r.max_module_bytes = static_cast<std::uint64_t>(
                option_number(o, 1, static_cast<long>(CollectRequest::kMaxMaxModuleBytes)));
    }
    if (r.events.empty())
        r.events.push_back({kBasic, ""});
    std::error_code ec;
    auto absolute = std::filesystem::absolute(out_dir, ec);
    if (ec || !std::filesystem::is_directory(absolute, ec))
        throw UsageError("--out " + out_dir + " is not a directory");
    r.out_dir = absolute.lexically_normal().string();
    if (r.out_dir.size() > 1 && r.out_dir.back() == '/')
        r.out_dir.pop_back();
    try {
        r.validate();
    } catch (const std::invalid_argument &e) {
        throw UsageError(e.what());
    }
    return r;
}

int cmd_collect(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kCollect, argc, argv, parsed))
        return 0;
    CollectRequest request = collect_request(parsed);
    request.command_line.assign(argv, argv + argc);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Progress progress(stderr, ::isatty(STDERR_FILENO) != 0);
    CollectOutcome out =
        run_collection(RuntimePaths::from_environment(), request, &progress, &g_cancel);
    std::fputs(summary_text(out.summary, out.totals, out.file_warnings).c_str(), stdout);
    for (const std::string &warning : out.warnings)
        std::fprintf(stderr, "techsupport: warning: %s\n", warning.c_str());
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
    if (!parse_options(kShow, argc - 1, argv + 1, parsed, &operands)) {
        std::fputs(help_text(kShow).c_str(), stdout);
        return 0;
    }
    if (operands.size() != 1)
        throw UsageError(operands.empty() ? "no bundle given"
                                          : "unexpected argument " + operands[1]);
    ShowOptions options;
    options.bundle = operands[0];
    for (const ParsedOption &o : parsed)
        (o.name == "json" ? options.json : options.html) = true;
    if (options.json && options.html)
        throw UsageError("--json and --html exclude each other");
    return run_show(options);
}

int cmd_demo(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (!parse(kDemo, argc, argv, parsed))
        return 0;
    DemoOptions options;
    for (const ParsedOption &o : parsed)
        (o.name == "out" ? options.out_parent : options.module_program) = o.value;
    return run_demo(options);
}

const CommandSyntax *find_command(std::string_view name);

int cmd_help(int argc, char **argv)
{
    std::vector<ParsedOption> parsed;
    if (argc > 2 && find_command(argv[2]) != nullptr) {
        std::fputs(help_text(*find_command(argv[2])).c_str(), stdout);
        return 0;
    }
    if (parse(kHelpCommand, argc, argv, parsed))
        std::fputs(kUsage, stdout);
    return 0;
}

struct Command {
    const CommandSyntax &syntax;
    int (*run)(int argc, char **argv);
};

const Command kCommands[] = {
    {kServe, cmd_serve}, {kModules, cmd_modules}, {kCancel, cmd_cancel},    {kCollect, cmd_collect},
    {kShow, cmd_show},   {kDemo, cmd_demo},       {kHelpCommand, cmd_help},
};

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
    std::fprintf(stderr, "techsupport: %s; try 'techsupport %s--help'\n", what.c_str(),
                 command.empty() ? "" : (command + " ").c_str());
    return kExitError;
}

}  // namespace

int run_cli(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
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
