// The login the client keeps between commands: server, session token and public key in
// <config dir>/quenlow/session.json, readable by the user alone (file 0600, folder 0700).
#pragma once

#include <string>

#include "util/result.h"

namespace cli {

struct Session {
    std::string server;  // as given to login, normalised
    std::string token;
    std::string pubkey;
};

// $XDG_CONFIG_HOME/quenlow when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/quenlow.
util::Result<std::string> config_dir();

util::Status save_session(const Session& s);
// "not logged in (run: quenlow login --server URL --key-file FILE)" when there is none.
util::Result<Session> load_session();

}  // namespace cli
