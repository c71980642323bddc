#include <string>
#include <vector>

#include "app/app.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (cli::IsCommand(args)) return cli::Main(args);
    return app::Run(argc, argv);
}
