// The options of each `techsupport` command, described once: getopt_long
// parses them from that description, and --help, the bash completion (which
// reads --help) and the error messages all come from it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ts::svc {

struct OptionSyntax {
    const char *name;      // the long name without "--"
    const char *value;     // what its value is called in the help, or nullptr for a flag
    const char *meaning;   // one line for --help
    const char *fallback;  // what holds when the option is not given, or nullptr
};

struct CommandSyntax {
    const char *name;
    const char *about;  // what the command does, for --help
    std::vector<OptionSyntax> options;
    const char *notes;  // printed after the options (exit statuses, ...), or nullptr
    // What follows the options on the command line ("BUNDLE"), for the
    // usage line; nullptr for a command that takes nothing but options.
    const char *operands = nullptr;
};

struct ParsedOption {
    std::string name;   // the long name, as in OptionSyntax
    std::string value;  // empty for a flag
};

// A command line that does not fit its command's options; what() is a
// short text without the command's name, such as "unknown option --x".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the command word, argv[0] being the command
// word itself, both "--opt value" and "--opt=value", in their order. For a
// command with operands, the other arguments land in operands, before or
// after the options ("--" ends the options); for one without, they are a
// UsageError. Returns false when --help or -h was given. Throws UsageError.
bool parse_options(const CommandSyntax &syntax, int argc, char **argv,
                   std::vector<ParsedOption> &parsed, std::vector<std::string> *operands = nullptr);

// The text of `techsupport COMMAND --help`.
std::string help_text(const CommandSyntax &syntax);

// A whole number from low to high, or a UsageError that names the option:
// "--timeout: 0 is not between 1 and 86400".
long option_number(const ParsedOption &option, long low, long high);
// The same for text, a part of the value of --option.
long number_in(const std::string &option, const std::string &text, long low, long high);

}  // namespace ts::svc
