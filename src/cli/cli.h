// The command-line client in the quenlow binary: quenlow login, upload, ls, rm. Messages go to
// standard error, results (links, listings) to standard output; exit status 0 on success, 1
// on a failure (server down, refused, bad key), 2 on a usage error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// True when args[1] names a client command, so the program runs the client, not the server.
bool is_command(const std::vector<std::string>& args);

int main(const std::vector<std::string>& args);

}  // namespace cli
