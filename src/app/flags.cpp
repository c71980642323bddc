/*
 * Turns the command line into a FlagResult whose exit_status stays at -1 when the program should
 * go on. parse_flags walks the words once, strips the dashes, splits name from value at the first
 * equals sign and stores what it finds, a later flag overriding an earlier one. The first word it
 * cannot accept ends the walk, and each such stop prints the usage text before it returns.
 */
#include <cstdio>

#include "app/app.h"

namespace app {
namespace {

// The format holds seven %s, each filled with the program name; a new line with another one needs
// another argument.
void usage(const std::string& program) {
    std::fprintf(stderr,
                 "Usage of %s:\n"
                 "  -check-config\n"
                 "    \tValidate the configuration, print its problems and exit (1 when there are any)\n"
                 "  -config string\n"
                 "    \tPath to configuration file (default \"configs/config.yaml\")\n"
                 "  -mode string\n"
                 "    \tOverride mode (unified, gateway-only, blossom-only, dht-only)\n"
                 "  -v\n"
                 "    \tWith -check-config: also print the effective settings\n"
                 "\n"
                 "Client commands (against a running gateway):\n"
                 "  %s login --server URL --key-file FILE   log in with a Nostr secret key\n"
                 "  %s upload [--private] FILE...           upload files, print their links\n"
                 "  %s get HASH [-o FILE]                    download a file (resumes a partial one)\n"
                 "  %s ls                                    list your files\n"
                 "  %s rm HASH...                            delete your files\n"
                 "  %s help                                  this text\n",
                 program.c_str(), program.c_str(), program.c_str(), program.c_str(), program.c_str(), program.c_str(),
                 program.c_str());
}

}  // namespace

FlagResult parse_flags(const std::vector<std::string>& args) {
    FlagResult r;
    // An empty vector has no args[0]; the loop below then has nothing to read either.
    std::string program = args.empty() ? "quenlow" : args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") break;
        // The size test comes first so that a[1] below exists; it also sends an empty word and a
        // lone dash this way.
        if (a.size() < 2 || a[0] != '-') {
            // Client commands are taken before the flags; any other word is a mistake, not a
            // reason to start a server.
            if (a != "help") std::fprintf(stderr, "unknown command: %s\n", args[i].c_str());
            usage(program);
            r.exit_status = 2;
            return r;
        }
        a.remove_prefix(a[1] == '-' ? 2 : 1);
        // Without an equals sign find gives npos and the whole word is the name. --config=a=b.yaml
        // splits into config and a=b.yaml.
        std::string name(a.substr(0, a.find('=')));
        bool has_value = a.find('=') != std::string_view::npos;
        std::string value = has_value ? std::string(a.substr(a.find('=') + 1)) : std::string();
        if (name == "h" || name == "help") {
            usage(program);
            r.exit_status = 0;
            return r;
        }
        if (name == "v") {
            r.flags.verbose = true;
            continue;
        }
        if (name == "check-config") {
            // A value counts only after an equals sign. In "-check-config false" the second word
            // is read on its own and ends as an unknown command.
            if (has_value && value != "true" && value != "false") {
                std::fprintf(stderr, "invalid boolean value \"%s\" for -check-config\n", value.c_str());
                usage(program);
                r.exit_status = 2;
                return r;
            }
            r.flags.check_config = !has_value || value == "true";
            continue;
        }
        // Null marks a name that no setting takes.
        std::string* target = name == "config" ? &r.flags.config : name == "mode" ? &r.flags.mode : nullptr;
        if (!target) {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            usage(program);
            r.exit_status = 2;
            return r;
        }
        // -mode= has a value, the empty one, and so does not use up the next word.
        if (!has_value) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
                usage(program);
                r.exit_status = 2;
                return r;
            }
            // Taken whatever it looks like: "-config -v" makes -v the path. The increment keeps
            // the loop from reading it again as a flag.
            value = args[++i];
        }
        *target = value;
    }
    return r;
}

}  // namespace app
