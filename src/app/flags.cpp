/*
 * Turns the command line into a FlagResult in one pass from left to right. ParseFlags returns
 * early with an exit status for help or a mistake, after usage has printed the flags to standard
 * error; otherwise the status stays -1 and the caller goes on with the collected flags.
 */
#include <cstdio>

#include "app/app.h"

namespace app {
namespace {

void usage(const std::string& program) {
    std::fprintf(stderr,
                 "Usage of %s:\n"
                 "  -check-config\n"
                 "    \tValidate the configuration, print the effective settings and exit\n"
                 "  -config string\n"
                 "    \tPath to configuration file (default \"configs/config.yaml\")\n"
                 "  -mode string\n"
                 "    \tOverride mode (unified, gateway-only, blossom-only, dht-only)\n",
                 program.c_str());
}

}  // namespace

FlagResult ParseFlags(const std::vector<std::string>& args) {
    FlagResult r;
    std::string program = args.empty() ? "quenlow" : args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" is too short to be a flag and ends them as well.
        if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
        if (a == "--") break;
        a.remove_prefix(a[1] == '-' ? 2 : 1);
        // Splits at the first "=", so "--config=a=b" gives the name "config" and the value "a=b".
        std::string name(a.substr(0, a.find('=')));
        bool has_value = a.find('=') != std::string_view::npos;
        std::string value = has_value ? std::string(a.substr(a.find('=') + 1)) : std::string();
        if (name == "h" || name == "help") {
            usage(program);
            r.exit_status = 0;
            return r;
        }
        if (name == "check-config") {
            if (has_value && value != "true" && value != "false") {
                std::fprintf(stderr, "invalid boolean value \"%s\" for -check-config\n", value.c_str());
                usage(program);
                r.exit_status = 2;
                return r;
            }
            // Without "=" the flag is simply true; it never takes the next word as its value.
            r.flags.check_config = !has_value || value == "true";
            continue;
        }
        std::string* target = name == "config" ? &r.flags.config : name == "mode" ? &r.flags.mode : nullptr;
        if (!target) {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            usage(program);
            r.exit_status = 2;
            return r;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
                usage(program);
                r.exit_status = 2;
                return r;
            }
            // The next word is taken whatever it looks like, even with a leading dash, and skipped
            // by the loop. A repeated flag keeps its last value.
            value = args[++i];
        }
        *target = value;
    }
    return r;
}

}  // namespace app
