#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ts::svc {
namespace {

// getopt_long reports an option by the value it returns; 0 and the
// characters it returns for errors ('?', ':') must not be among them.
constexpr int kFirstValue = 256;
constexpr int kHelp = 'h';

// "--name" of the argument that getopt_long just refused, without a value
// given with "=".
std::string refused_argument(char **argv)
{
    std::string arg = argv[optind - 1];
    return arg.substr(0, arg.find('='));
}

}  // namespace

bool parse_options(const CommandSyntax &syntax, int argc, char **argv,
                   std::vector<ParsedOption> &parsed, std::vector<std::string> *operands)
{
    std::vector<option> table;
    table.reserve(syntax.options.size() + 2);
    for (std::size_t i = 0; i < syntax.options.size(); ++i) {
        const OptionSyntax &o = syntax.options[i];
        table.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                         kFirstValue + static_cast<int>(i)});
    }
    table.push_back({"help", no_argument, nullptr, kHelp});
    table.push_back({nullptr, 0, nullptr, 0});

    // "+": no reordering, the first word that is no option ends them,
    // unless the command takes operands, which may come before options;
    // ":": a missing value is told apart from an unknown option.
    const bool takes_operands = syntax.operands != nullptr && operands != nullptr;
    optind = 0;
    opterr = 0;
    for (;;) {
        int c = ::getopt_long(argc, argv, takes_operands ? ":h" : "+:h", table.data(), nullptr);
        if (c == -1)
            break;
        if (c == kHelp)
            return false;
        if (c == ':')
            throw UsageError("option " + refused_argument(argv) + " needs a value");
        if (c == '?') {
            if (optopt >= kFirstValue)
                throw UsageError("option " + refused_argument(argv) + " takes no value");
            if (optopt != 0)
                throw UsageError(std::string("unknown option -") + static_cast<char>(optopt));
            throw UsageError("unknown option " + refused_argument(argv));
        }
        const OptionSyntax &o = syntax.options[static_cast<std::size_t>(c - kFirstValue)];
        parsed.push_back({o.name, o.value && optarg ? optarg : ""});
    }
    if (takes_operands)
        operands->assign(argv + optind, argv + argc);
    else if (optind < argc)
        throw UsageError(std::string("unexpected argument ") + argv[optind]);
    return true;
}

std::string help_text(const CommandSyntax &syntax)
{
    std::string text = std::string("usage: techsupport ") + syntax.name;
    if (!syntax.options.empty())
        text += " [OPTION]...";
    if (syntax.operands)
        text += std::string(" ") + syntax.operands;
    text += std::string("\n") + syntax.about + "\n\nOptions:\n";
    // The option at the left, its meaning from column 26, wrapped there
    // within 79 columns; an option too long to leave two spaces before the
    // column has its meaning on the lines below it.
    static constexpr std::size_t kColumn = 26, kWidth = 79;
    auto line = [&text](const std::string &left, const std::string &right) {
        std::string l = "  " + left;
        if (l.size() + 2 > kColumn) {
            text += l + "\n";
            l.clear();
        }
        l.resize(kColumn, ' ');
        std::size_t start = 0;
        while (start < right.size()) {
            std::size_t room = kWidth - l.size(), end = right.size();
            if (end - start > room) {
                end = right.rfind(' ', start + room);
                if (end == std::string::npos || end <= start)
                    end = right.find(' ', start + room);
                end = std::min(end, right.size());
            }
            text += l + right.substr(start, end - start) + "\n";
            l.assign(kColumn, ' ');
            start = end + 1;
        }
    };
    for (const OptionSyntax &o : syntax.options) {
        std::string left = std::string("--") + o.name + (o.value ? std::string(" ") + o.value : "");
        std::string right = o.meaning;
        if (o.fallback)
            right += std::string(" (default: ") + o.fallback + ")";
        line(left, right);
    }
    line("-h, --help", "show this help and exit");
    if (syntax.notes)
        text += std::string("\n") + syntax.notes;
    return text;
}

long option_number(const ParsedOption &option, long low, long high)
{
    return number_in(option.name, option.value, low, high);
}

long number_in(const std::string &option, const std::string &text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    std::string range = " between " + std::to_string(low) + " and " + std::to_string(high);
    if (text.empty() || *end != '\0' || errno == EINVAL)
        throw UsageError("--" + option + ": '" + text + "' is not a number" + range);
    if (errno != 0 || v < low || v > high)
        throw UsageError("--" + option + ": " + text + " is not" + range);
    return v;
}

}  // namespace ts::svc
