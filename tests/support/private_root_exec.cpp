// Runs a command in a private root (see private_root.h), for test scripts
// whose programs register modules: ts_private_root COMMAND [ARG...].
// As another user than root the command runs as it is. Exit status 77 (a
// skipped test) when root cannot have a private root.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "private_root.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    if (::geteuid() == 0) {
        std::vector<dev_t> devices;
        std::string why = ts::test::enter_private_root(devices);
        if (!why.empty()) {
            std::fprintf(stderr, "no private root: %s\n", why.c_str());
            return 77;
        }
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
