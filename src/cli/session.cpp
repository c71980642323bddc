/*
 * Saves the client's login as JSON in the user's configuration directory and reads it back. Both
 * directions find the file through config_dir and session_path, so they agree on its place. Saving
 * writes a temporary file in full and then renames it over the real one, so a reader sees the old
 * session or the new one, not a half-written mix. Loading reports a missing file as not logged in
 * and a malformed one as damaged.
 */
#include "cli/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotLoggedIn = "not logged in (run: quenlow login --server URL --key-file FILE)";

std::string session_path(const std::string& dir) { return (fs::path(dir) / "session.json").string(); }

}  // namespace

util::Result<std::string> config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return (fs::path(xdg) / "quenlow").string();
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0') return util::Error("neither XDG_CONFIG_HOME nor HOME is set");
    return (fs::path(home) / ".config" / "quenlow").string();
}

util::Status save_session(const Session& s) {
    auto dir = config_dir();
    if (!dir) return dir.error();
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return util::Error("cannot create " + *dir + ": " + ec.message());
    ::chmod(dir->c_str(), 0700);
    const std::string path = session_path(*dir);
    // The temporary file sits in the same directory because rename replaces a file in one step
    // only within a file system.
    const std::string tmp = path + ".tmp";
    nlohmann::json j = {{"server", s.server}, {"token", s.token}, {"pubkey", s.pubkey}};
    const std::string text = j.dump(2) + "\n";
    ::unlink(tmp.c_str());
    // The mode applies only to a file that open creates. O_EXCL guarantees a new one, and the
    // unlink before it clears what an interrupted save left, which would otherwise make this open
    // fail.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return util::Error("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands to the left of && so that it runs even after a failed write; the close below
    // does the same, so the descriptor is not leaked. Syncing before the rename keeps the final
    // name from pointing at data that never reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // The error text is copied first because unlink may change errno.
        const std::string why = std::strerror(errno);
        ::unlink(tmp.c_str());
        return util::Error("cannot write " + path + ": " + why);
    }
    return util::ok();
}

util::Result<Session> load_session() {
    auto dir = config_dir();
    if (!dir) return dir.error();
    std::ifstream in(session_path(*dir));
    if (!in) return util::Error(kNotLoggedIn);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
    // below. A missing key gives null there and fails is_string in the same way.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object() || !j.value("token", nlohmann::json()).is_string() ||
        !j.value("server", nlohmann::json()).is_string())
        return util::Error(std::string("the saved session is damaged; ") + kNotLoggedIn);
    Session s;
    s.server = j["server"].get<std::string>();
    s.token = j["token"].get<std::string>();
    // The public key is optional: without it, or with a wrong type, the session still loads and
    // the field stays empty.
    if (j.contains("pubkey") && j["pubkey"].is_string()) s.pubkey = j["pubkey"].get<std::string>();
    if (s.token.empty() || s.server.empty()) return util::Error(kNotLoggedIn);
    return s;
}

}  // namespace cli
