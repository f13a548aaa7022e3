// The `techsupport` command line: serve, modules, collect, show, demo, help.
#pragma once

namespace ts::svc {

int run_cli(int argc, char **argv);

}  // namespace ts::svc
