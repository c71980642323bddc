/*
 * Starts node as a child process in the e2e directory with its standard output on a pipe. spawn()
 * does the fork for both users: run() collects all output and the exit status, while Background
 * reads one line and keeps the process until its destructor ends it.
 */
#include "node_support.h"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace testnode {
namespace {

std::string e2e_dir() { return QUENLOW_SOURCE_DIR "/tests/e2e"; }

std::string find_node() {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string p(path);
    std::size_t start = 0;
    // The <= lets an empty last entry be tried too; it yields plain "node", looked up in the
    // current directory.
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::filesystem::path cand = std::filesystem::path(p.substr(start, end - start)) / "node";
        if (::access(cand.c_str(), X_OK) == 0) return cand.string();
        start = end + 1;
    }
    return "";
}

// Returns -1 and leaves out_fd alone on failure; otherwise the caller owns both the descriptor and
// the child, which it must wait for. A child that cannot change directory or start node exits with
// 127.
pid_t spawn(const std::vector<std::string>& args, int& out_fd) {
    std::string node = find_node();
    int fds[2];
    if (node.empty() || ::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(e2e_dir().c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(node.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(node.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_fd = fds[0];
    return pid;
}

}  // namespace

bool available() {
    return !find_node().empty() && std::filesystem::exists(e2e_dir() + "/node_modules/nostr-tools") &&
           std::filesystem::exists(e2e_dir() + "/node_modules/ws");
}

std::string script_path(const std::string& name) { return e2e_dir() + "/nostr/" + name; }

// Output is read to its end before waiting, since a child blocked on a full pipe would never exit.
// Status is -1 when node did not start or a signal ended it.
RunResult run(const std::vector<std::string>& args) {
    RunResult r;
    int fd = -1;
    pid_t pid = spawn(args, fd);
    if (pid < 0) return r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Blocks until the first line is complete or the output ends. Reading single bytes leaves what
// follows the newline in the pipe.
Background::Background(const std::vector<std::string>& args) {
    pid_ = spawn(args, out_fd_);
    if (pid_ < 0) return;
    char c;
    while (::read(out_fd_, &c, 1) == 1 && c != '\n') first_line_ += c;
}

// Waits after SIGTERM so that no zombie remains, and closes the pipe only then, so the child can
// still write while it shuts down.
Background::~Background() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

}  // namespace testnode
