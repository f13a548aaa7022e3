// The `techsupport` command line: serve, modules, collect, show, demo, help.
#pragma once

namespace tsvc {

int run_cli(int argc, char **argv);

}  // namespace tsvc
