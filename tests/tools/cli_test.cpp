// The `techsupport` command line as a user meets it: --version, each
// command's --help, short usage errors, both forms of an option with a
// value, the manual page and the bash completion that follow --help.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_files.h"

namespace ts::test::tools {
namespace {

// Runs the program with args and returns its exit status and both outputs. With the default
// TMPDIR, a command that gets past its option checks looks for its service below a path that is
// not there, so a service that happens to run on the machine cannot change a result.
ProgramRun techsupport(std::vector<std::string> args, const std::string &tmpdir = "/nonexistent")
{
    args.insert(args.begin(), TECHSUPPORT_BIN);
    RunOptions options;
    options.env = {"TMPDIR=" + tmpdir};
    return run_program(args, options);
}

// The help, overview and manual page tests loop over this list. The completion test spells the
// same names out again in its first case, in the order the completion offers them, so a new
// command has to be added in both places.
const char *const kCommands[] = {"serve", "modules", "cancel", "collect",
                                 "show",  "status",  "fleet",  "demo"};

// The long options that `techsupport COMMAND --help` lists.
std::vector<std::string> help_options(const std::string &help)
{
    std::vector<std::string> names;
    // An option counts only at the start of a line, after exactly two spaces and perhaps "-h, ". A
    // line "  --timeout SECONDS" gives "timeout" and "  -h, --help" gives "help", while an option
    // named within a description or on a deeper indented continuation line is passed over. The
    // match stops after the name, which leaves the next line's newline for the next match.
    std::regex option_line("\\n  (?:-h, )?--([a-z0-9-]+)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option_line);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(Cli, VersionNamesTheProjectVersion)
{
    ProgramRun run = techsupport({"--version"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, std::string("techsupport ") + TECHSUPPORT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(Cli, EveryCommandExplainsItsOptionsAndDefaults)
{
    for (const char *command : kCommands) {
        ProgramRun help = techsupport({command, "--help"});
        EXPECT_EQ(help.exit, 0) << command << help.err;
        // rfind with position 0 can match only at the very start, so this demands that the help
        // begins with the usage line.
        EXPECT_EQ(help.out.rfind(std::string("usage: techsupport ") + command, 0), 0u) << help.out;
        // The other two ways to ask for help must give the same bytes, so the checks on --help's
        // text hold for them as well.
        EXPECT_EQ(techsupport({command, "-h"}).out, help.out) << command;
        EXPECT_EQ(techsupport({"help", command}).out, help.out) << command;
        // Every command has --help, and each but cancel options of its own.
        EXPECT_GE(help_options(help.out).size(), std::string(command) == "cancel" ? 1u : 2u)
            << help.out;
    }
    std::string collect = techsupport({"collect", "--help"}).out;
    // These pieces include their column spacing and line breaks, so a change in the layout of the
    // help fails here just as a changed range or default does.
    for (const char *line :
         {"  --timeout SECONDS       time each module has for each event, 1 to 86400\n"
          "                          (default: 200)\n",
          "  --out DIR               the existing directory in which the bundle is made\n"
          "                          (default: the current directory)\n",
          "Exit status: 0 every module completed; 1 error, no bundle (a bad option too);\n"})
        EXPECT_NE(collect.find(line), std::string::npos) << line << "\nin\n" << collect;
    // The general help must have each command at the start of a line with a space after it; a
    // mention in running text is not enough.
    std::string overview = techsupport({"--help"}).out;
    for (const char *command : kCommands)
        EXPECT_NE(overview.find(std::string("\n") + command + " "), std::string::npos) << overview;
}

TEST(Cli, UsageErrorsAreOneLineThatSaysWhereHelpIs)
{
    // Each case pairs the arguments with the message, without its "techsupport: " prefix and final
    // newline. Some pin finer rules: a number too long for 64 bits is reported as out of range,
    // not as no number, and "a=b=x" is split at its last equals sign, so the value complained of
    // is "x" and a module name may itself contain one.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "no command given; try 'techsupport --help'"},
        {{"frobnicate"}, "unknown command frobnicate; try 'techsupport --help'"},
        {{"collect", "--x"}, "unknown option --x; try 'techsupport collect --help'"},
        {{"collect", "--x=1"}, "unknown option --x; try 'techsupport collect --help'"},
        {{"serve", "-q"}, "unknown option -q; try 'techsupport serve --help'"},
        {{"collect", "--timeout"},
         "option --timeout needs a value; try 'techsupport collect --help'"},
        {{"collect", "--basic=yes"},
         "option --basic takes no value; try 'techsupport collect --help'"},
        {{"collect", "--timeout=0"},
         "--timeout: 0 is not between 1 and 86400; try 'techsupport collect --help'"},
        {{"serve", "--trust-uid", "-1"},
         "--trust-uid: -1 is not between 0 and 2147483647; try 'techsupport serve --help'"},
        {{"collect", "--global-timeout", "0"},
         "--global-timeout: 0 is not between 1 and 604800; try 'techsupport collect --help'"},
        {{"collect", "--global-timeout=604801"},
         "--global-timeout: 604801 is not between 1 and 604800; try 'techsupport collect --help'"},
        {{"collect", "--global-timeout", "1h"},
         "--global-timeout: '1h' is not a number between 1 and 604800; try 'techsupport collect "
         "--help'"},
        {{"collect", "--global-timeout", "99999999999999999999"},
         "--global-timeout: 99999999999999999999 is not between 1 and 604800; try 'techsupport "
         "collect --help'"},
        {{"collect", "--module-timeout", "net/*"},
         "--module-timeout: 'net/*' is not NAME=SECONDS; try 'techsupport collect --help'"},
        {{"collect", "--module-timeout", "=5"},
         "--module-timeout: '=5' is not NAME=SECONDS; try 'techsupport collect --help'"},
        {{"collect", "--module-timeout", "net/*=0"},
         "--module-timeout: 0 is not between 1 and 86400; try 'techsupport collect --help'"},
        {{"collect", "--module-timeout", "a=b=x"},
         "--module-timeout: 'x' is not a number between 1 and 86400; try 'techsupport collect "
         "--help'"},
        {{"collect", "--module", ""}, "an empty module name; try 'techsupport collect --help'"},
        {{"collect", "--exclude="}, "an empty module name; try 'techsupport collect --help'"},
        {{"collect", "--dry-run", "--quiet"},
         "--quiet and --dry-run exclude each other; try 'techsupport collect --help'"},
        {{"modules", "extra"}, "unexpected argument extra; try 'techsupport modules --help'"},
        {{"collect", "--out", "/nonexistent/dir"},
         "--out /nonexistent/dir is not a directory; try 'techsupport collect --help'"},
        {{"demo", "--out"}, "option --out needs a value; try 'techsupport demo --help'"},
        {{"show"}, "no bundle given; try 'techsupport show --help'"},
        {{"show", "a", "b"}, "unexpected argument b; try 'techsupport show --help'"},
        {{"show", "--json", "--html", "a"},
         "--json and --html exclude each other; try 'techsupport show --help'"},
    };
    for (const auto &c : cases) {
        ProgramRun run = techsupport(c.args);
        // A label for failure messages only: the first and the last argument, so a single argument
        // shows twice. The case without arguments is handled apart because it has no args[0].
        std::string args = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
        // 1, not the 2 of other programs: for collect, 2 means a partial bundle.
        EXPECT_EQ(run.exit, 1) << args;
        // Comparing the whole of stderr also proves that nothing else, such as the full usage
        // text, is printed along with the line.
        EXPECT_EQ(run.err, "techsupport: " + c.err + "\n") << args;
        EXPECT_EQ(run.out, "") << args;
    }
    // A request that does not make sense reads the same way.
    ProgramRun mac = techsupport({"collect", "--mac", "00:11:22"});
    EXPECT_EQ(mac.exit, 1);
    // Only the ending and the count of newlines are checked, which leaves the wording of this
    // message free to change.
    EXPECT_NE(mac.err.find("; try 'techsupport collect --help'\n"), std::string::npos) << mac.err;
    EXPECT_EQ(std::count(mac.err.begin(), mac.err.end(), '\n'), 1) << mac.err;
}

TEST(Cli, AValueMayFollowItsOptionOrAnEqualsSign)
{
    ts::test::TempDir tmp;
    // Both lists ask for the same thing, once with separate values and once with equals signs. tmp
    // serves as --out, which has to be an existing directory, and as TMPDIR, where no service
    // listens.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"collect", "--timeout", "10", "--out", tmp.path(), "--mac",
                                   "00:1a:2b:3c:4d:5e"},
          std::vector<std::string>{"collect", "--timeout=10", "--out=" + tmp.path(),
                                   "--mac=00:1a:2b:3c:4d:5e"}}) {
        // Parsed and checked, the request goes on to the service, which is
        // not there.
        ProgramRun run = techsupport(args, tmp.path());
        EXPECT_EQ(run.exit, 1) << args[1];
        // This message comes only after the options have been accepted, so it shows that both
        // forms were parsed; a usage error would also exit with 1 but read differently.
        EXPECT_EQ(run.err.rfind("techsupport: no service at " + tmp.path(), 0), 0u) << run.err;
    }
}

TEST(Cli, TheManualPageHasEveryOptionOfEveryCommand)
{
    // A page that cannot be read becomes an empty string, so the check below stops the test for a
    // missing file as for an empty one.
    std::string page = ts::test::read_file(MAN_PAGE).value_or("");
    ASSERT_FALSE(page.empty()) << MAN_PAGE;
    for (const char *command : kCommands)
        for (const std::string &name : help_options(techsupport({command, "--help"}).out)) {
            // The page's source writes each hyphen as a backslash and a hyphen, so
            // "module-timeout" is looked for as "\-\-module\-timeout". The backslash has no
            // special meaning in the replacement text, where only the dollar sign does.
            std::string escaped = std::regex_replace(name, std::regex("-"), "\\-");
            EXPECT_NE(page.find("\\-\\-" + escaped), std::string::npos)
                << "techsupport.1 lacks --" << name << " of " << command;
        }
    // --version belongs to the program and not to a command, so it is checked apart from the loop.
    EXPECT_NE(page.find("\\-\\-version"), std::string::npos);
}

// The completion asks the program for its options, so it offers exactly
// what --help lists.
TEST(Cli, BashCompletionOffersCommandsAndTheirOptions)
{
    // words is pasted into the script as shell source, so '' stands for an empty word under the
    // cursor. offered is the whole expected reply in order, joined by spaces; after "--timeout" it
    // is empty, because a number cannot be completed.
    const struct {
        std::string words;
        std::string offered;
    } cases[] = {
        {"''", "serve modules cancel collect show status fleet demo help --help --version"},
        {"co", "collect"},
        {"collect --ti", "--timeout"},
        {"collect --m",
         "--mac --multi-ip --multi-ipv6 --module --module-timeout --max-module-bytes"},
        {"collect --g", "--global-timeout"},
        {"collect --timeout ''", ""},
        {"serve --", "--trust-uid --user-deadline --quiet --help"},
        {"help d", "demo"},
        {"show --", "--json --html --verify --help"},
        {"fleet --", "--json --unpack --help"},
        {"collect --j", "--json"},
        // A bundle is any file or directory.
        {"show " + std::string(COMPLETION).substr(0, std::string(COMPLETION).size() - 4),
         COMPLETION},
    };
    for (const auto &c : cases) {
        // The script does what bash does on a Tab press: it fills COMP_WORDS, points COMP_CWORD at
        // the last word and calls the completion function. For "collect --ti" the array has three
        // words with the program, so the index is 2 and "--ti" is completed. An unquoted empty
        // word would vanish and move the index to the word before it.
        std::string script = std::string("source ") + COMPLETION + "\n" + "COMP_WORDS=(" +
                             TECHSUPPORT_BIN + " " + c.words + ")\n" +
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" +
                             "_techsupport\necho \"${COMPREPLY[*]}\"\n";
        ProgramRun run = run_program({"/bin/bash", "-c", script});
        EXPECT_EQ(run.exit, 0) << run.err;
        // echo ends its output with a newline even when nothing is offered, so the empty case
        // expects a single newline.
        EXPECT_EQ(run.out, c.offered + "\n") << c.words;
    }
}

}  // namespace
}  // namespace ts::test::tools
