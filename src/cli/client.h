// The command-line client's HTTP side: one synchronous Beast exchange per call against the
// gateway (http or https, the server's certificate checked against the system store). Every
// step has a deadline, so a server that stops answering ends the command with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace cli {

// A gateway address as given to login: scheme http or https, a host, an optional port and an
// optional path prefix (for a gateway below a path on a reverse proxy).
struct ServerURL {
    bool tls = false;
    std::string host;
    std::string port;    // decimal, filled with 80/443 when absent
    std::string prefix;  // path without trailing '/', "" at the root
    std::string authority;  // host[:port] as the Host header carries it
    std::string text;    // scheme://host[:port][prefix], as links are shown

    static util::Result<ServerURL> Parse(std::string_view url);
};

struct Response {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Reads the next slice of an upload body into buf; 0 at the end, an error to give up.
using BodySource = std::function<util::Result<std::size_t>(char* buf, std::size_t n)>;
// Called as body bytes leave: bytes sent so far.
using Progress = std::function<void(int64_t sent)>;

class Client {
public:
    // token: the session token sent as "Authorization: Bearer"; "" for none.
    Client(ServerURL server, std::string token = "");

    // target is the path below the server's prefix ("/api/files").
    util::Result<Response> Send(std::string_view method, const std::string& target, const std::string& body = "",
                                const std::string& content_type = "");
    // A body of exactly length bytes pulled from source.
    util::Result<Response> Stream(std::string_view method, const std::string& target, const std::string& content_type,
                                  int64_t length, const BodySource& source, const Progress& progress);

    const ServerURL& server() const { return server_; }

private:
    util::Result<Response> run(std::string_view method, const std::string& target, const std::string& content_type,
                               int64_t length, const BodySource* source, const std::string* body,
                               const Progress* progress);

    ServerURL server_;
    std::string token_;
};

// The user agent the client sends: not one the gateway's crawler screen refuses.
inline constexpr std::string_view kUserAgent = "quenlow-cli/1";

}  // namespace cli
