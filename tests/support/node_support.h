// Runs the node peers of tests/e2e/nostr: one-shot scripts and a background local relay.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace testnode {

// node on the search path and the e2e packages installed; otherwise tests skip.
bool available();
std::string script_path(const std::string& name);  // tests/e2e/nostr/<name>

struct RunResult {
    int status = -1;
    std::string out;
};
// node with the arguments; stdout captured, stderr passed through.
RunResult run(const std::vector<std::string>& args);

// A node process in the background whose first output line is its announcement (a port).
class Background {
public:
    explicit Background(const std::vector<std::string>& args);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    const std::string& first_line() const { return first_line_; }
    bool ok() const { return pid_ > 0 && !first_line_.empty(); }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string first_line_;
};

// The local relay (relay.mjs) on a free port; url() is ws://127.0.0.1:<port>.
class LocalRelay {
public:
    LocalRelay() : proc_({script_path("relay.mjs")}) {}
    bool ok() const { return proc_.ok(); }
    std::string url(const std::string& path = "") const { return "ws://127.0.0.1:" + proc_.first_line() + path; }

private:
    Background proc_;
};

}  // namespace testnode
