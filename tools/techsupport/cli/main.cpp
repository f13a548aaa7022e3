/*
 * Hands the arguments unchanged to run_cli and exits with what it returns.
 */
#include "cli/cli.h"

int main(int argc, char **argv)
{
    return ts::svc::run_cli(argc, argv);
}
