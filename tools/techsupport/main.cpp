/*
 * Hands the command line to run_cli() and exits with its result.
 */
#include "cli.h"

int main(int argc, char **argv)
{
    return tsvc::run_cli(argc, argv);
}
