/*
 * Runs a real server on a background thread and talks to it through a plain blocking socket, so
 * tests can send exact bytes and see exactly what comes back. RawClient keeps bytes received
 * beyond one response in pending_, where the next read finds them. An empty read stands for end of
 * stream, timeout or error alike. The free functions build requests, unpack raw responses and
 * count threads.
 */
#include "http_support.h"
#include "raw_client.h"

#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httptest {

http::Request make_request(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    // Without a '?' q is npos, and substr then takes the whole target.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.remote_addr = "127.0.0.1:5000";
    return r;
}

RunningServer::RunningServer(http::Handler h, http::ServerLimits limits, std::string host)
    : server_(std::make_unique<http::Server>(std::move(h), "test", limits)) {
    // Port 0 lets the system choose a free one. Listening comes before the thread starts, so
    // clients can connect once the constructor returns, and a failure throws while there is no
    // thread to join.
    auto st = server_->listen(host, 0);
    if (!st) throw std::runtime_error(st.error().message());
    thread_ = std::thread([this] { (void)server_->serve(); });
}

RunningServer::~RunningServer() {
    // close() makes serve() return. The join must follow before server_ is destroyed, as the
    // thread still uses it.
    server_->close();
    thread_.join();
}

RawClient::RawClient(uint16_t port, std::chrono::milliseconds timeout, bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A timeout of 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (testsupport::connect_loopback(fd_, port, v6) != 0) {
        ::close(fd_);
        // A throwing constructor never reaches the destructor, so the socket is closed here.
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
}

void RawClient::shrink_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::size_t thread_count() {
    std::size_t n = 0;
    // Linux lists one directory entry here for each thread of the process.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting fd_ lets the destructor run after an explicit close without closing a reused
    // descriptor.
    fd_ = -1;
}

void RawClient::send(std::string_view d) {
    while (!d.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. A
        // short write is normal, hence the loop; an error just ends the sending.
        ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        d.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string RawClient::read_some() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string RawClient::read_all() {
    std::string out = std::move(pending_);
    pending_.clear();
    for (;;) {
        std::string s = read_some();
        if (s.empty()) return out;
        out += s;
    }
}

bool RawClient::closed_by_peer() {
    if (!pending_.empty()) return false;
    char c;
    // Only 0 means end of stream; a timeout gives -1 and so false. A byte that does arrive is
    // consumed.
    return ::recv(fd_, &c, 1, 0) == 0;
}

std::string RawClient::read_response() {
    std::string& in = pending_;
    auto more = [&] {
        std::string s = read_some();
        in += s;
        return !s.empty();
    };
    while (in.find("\r\n\r\n") == std::string::npos)
        if (!more()) return std::exchange(in, "");
    std::size_t head_end = in.find("\r\n\r\n") + 4;
    std::string head = in.substr(0, head_end);
    // Header names may come in any case. Lowering keeps the length, so positions found here also
    // fit the original text.
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t total = head_end;
    if (auto p = lower.find("content-length: "); p != std::string::npos) {
        // 16 is the length of "content-length: "; stoul stops at the CR after the digits.
        total += std::stoul(lower.substr(p + 16));
        while (in.size() < total)
            if (!more()) break;
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // Starting two bytes early lets the CRLF that ends the headers serve as the one before
        // "0", so an empty chunked body is found too.
        while (in.find("\r\n0\r\n\r\n", head_end - 2) == std::string::npos)
            if (!more()) break;
        total = in.find("\r\n0\r\n\r\n", head_end - 2) + 7;
    } else if (lower.find("head ") == 0) {
    }
    total = std::min(total, in.size());
    std::string out = in.substr(0, total);
    // Bytes of a following response on the same connection stay for the next call.
    in.erase(0, total);
    return out;
}

std::string response_body(const std::string& r) {
    std::size_t pos = r.find("\r\n\r\n");
    if (pos == std::string::npos) return "";
    pos += 4;
    if (r.substr(0, pos).find("Transfer-Encoding: chunked") == std::string::npos) return r.substr(pos);
    std::string out;
    for (;;) {
        std::size_t eol = r.find("\r\n", pos);
        if (eol == std::string::npos) return out;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes.
        std::size_t n = std::stoul(r.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) return out;
        out += r.substr(eol + 2, n);
        // Skips the size line, the data and the CRLF after it. If the text was cut short, pos
        // lands at or past its end, find gives npos and the collected part is returned.
        pos = eol + 2 + n + 2;
    }
}

}  // namespace httptest
