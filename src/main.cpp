/*
 * Passes the process to the command-line tool when is_command accepts the arguments, otherwise to
 * the app.
 */
#include <string>
#include <vector>

#include "app/app.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (cli::is_command(args)) return cli::main(args);
    return app::run(argc, argv);
}
