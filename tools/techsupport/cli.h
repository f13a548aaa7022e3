// The `techsupport` command line: serve, modules, collect, demo.
#pragma once

namespace tsvc {

int run_cli(int argc, char **argv);

// `techsupport demo` (demo.cpp).
int run_demo(int argc, char **argv);

}  // namespace tsvc
