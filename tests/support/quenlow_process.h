// A quenlow process started from the built binary on a temporary directory, with helpers to
// reach its ports and read its log.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that is free now, below the system's ephemeral range: the kernel hands out ports of
// that range to every other test's clients and port-0 listeners, which could take this one
// between the choice and the gateway's bind.
inline uint16_t free_port(int type) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (;;) {
        const auto port = static_cast<uint16_t>(pick(rng));
        // Free on both families where the gateway listens on both.
        bool ok;
        if (int fd = ::socket(AF_INET6, type, 0); fd >= 0) {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        } else {
            fd = ::socket(AF_INET, type, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (ok) return port;
    }
}

inline bool tcp_listening(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Whether process pid holds a listening TCP socket on port (either family): a port chosen free
// can be taken by another test's process before the gateway binds it, and a connect alone would
// then find that process listening.
inline bool listens_on(pid_t pid, uint16_t port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

inline bool udp_bound(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

inline std::string http_get(uint16_t port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// A quenlow process on a temporary directory; stderr and stdout are captured to files.
class Quenlow {
public:
    Quenlow()
        : dir_(fs::temp_directory_path() /
               ("quenlow-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        gateway_port = free_port(SOCK_STREAM);
        blossom_port = free_port(SOCK_STREAM);
        dht_port = free_port(SOCK_DGRAM);
        peer_port = free_port(SOCK_STREAM);
    }
    ~Quenlow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // The configuration file: extra is appended after the nostr section the file ends with,
    // gateway_extra goes inside the gateway section (lines indented by two spaces).
    std::string config(const std::string& mode, bool gateway, bool blossom, bool dht, const std::string& extra = "",
                       const std::string& gateway_extra = "") {
        std::ostringstream y;
        y << std::boolalpha << "mode: " << mode << "\n"
          << "gateway:\n  enabled: " << gateway << "\n  port: " << gateway_port << "\n  max_upload_size: 10MB\n"
          << gateway_extra << "blossom_server:\n  enabled: " << blossom << "\n  port: " << blossom_port << "\n"
          << "dht:\n  enabled: " << dht << "\n  port: " << dht_port << "\n"
          << "torrent:\n  peer_port: " << peer_port << "\n"
          << "storage:\n  blob_threshold: 1024\n  chunk_size: 4096\n"
          << "  metadata_db: " << (dir_ / "data/meta.db").string() << "\n"
          << "  blob_storage: " << (dir_ / "data/blobs").string() << "\n"
          << "  chunk_storage: " << (dir_ / "data/chunks").string() << "\n"
          << "tracker:\n  enabled: true\n"
          << "nostr:\n  relays: [\"ws://127.0.0.1:1\"]\n  allow_private_relays: true\n"
          << extra;
        return y.str();
    }

    void start(const std::string& yaml, std::vector<std::string> extra_args = {}) {
        std::ofstream(dir_ / "config.yaml") << yaml;
        // A restart must not find the last run's lines before the new process writes its own.
        fs::remove(dir_ / "stderr.log");
        fs::remove(dir_ / "stdout.log");
        std::vector<std::string> args = {QUENLOW_BINARY, "-config", (dir_ / "config.yaml").string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string err = (dir_ / "stderr.log").string(), out = (dir_ / "stdout.log").string();
            (void)std::freopen(err.c_str(), "w", stderr);
            (void)std::freopen(out.c_str(), "w", stdout);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::chdir(dir_.c_str());
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
    }

    std::string log() const {
        std::ifstream f(dir_ / "stderr.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool wait_for_port(uint16_t port) const {
        for (int i = 0; i < 250; ++i) {
            if (tcp_listening(port) && listens_on(pid_, port)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Exit status, or -1 when the process did not end within the limit.
    int wait_exit(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Sends sig and returns at once (SIGSTOP, SIGCONT).
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    int stop(int sig = SIGTERM) {
        ::kill(pid_, sig);
        return wait_exit();
    }
    bool db_exists() const { return fs::exists(dir_ / "data/meta.db"); }
    // True while the process has not exited (it is not reaped here).
    bool running() const {
        if (pid_ <= 0) return false;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    // Threads of the process now.
    std::size_t threads() const { return count_entries("task", ""); }
    // Sockets the process holds open now (listeners and connections).
    std::size_t sockets() const { return count_entries("fd", "socket:"); }
    const fs::path& dir() const { return dir_; }
    int pid() const { return pid_; }

    uint16_t gateway_port, blossom_port, dht_port, peer_port;

private:
    // Entries of /proc/<pid>/<sub>; with a prefix, only those whose link target starts with it.
    std::size_t count_entries(const char* sub, const std::string& prefix) const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / sub, ec)) {
            if (!prefix.empty()) {
                auto target = fs::read_symlink(e.path(), ec);
                if (ec || target.string().rfind(prefix, 0) != 0) continue;
            }
            ++n;
        }
        return n;
    }

    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
};

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {"", -1};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace apptest
