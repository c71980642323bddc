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
    std::string port;       // decimal, filled with 80/443 when absent
    std::string prefix;     // path without trailing '/', "" at the root
    std::string authority;  // host[:port] as the Host header carries it
    std::string text;       // scheme://host[:port][prefix], as links are shown

    static util::Result<ServerURL> parse(std::string_view url);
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

// Where a download's body goes. head is called once with the status and headers before any
// body byte; an error from it or from write ends the download with that error. Bodies of
// answers that are not 200 or 206 are not passed to write but kept (up to 64 KiB) in the
// returned Response, for the error message.
struct DownloadSink {
    std::function<util::Status(int status, int64_t content_length, const std::string& content_range)> head;
    std::function<util::Status(std::string_view data)> write;
};

class Client {
public:
    // token: the session token sent as "Authorization: Bearer"; "" for none.
    Client(ServerURL server, std::string token = "");

    // target is the path below the server's prefix ("/api/files").
    util::Result<Response> send(std::string_view method, const std::string& target, const std::string& body = "",
                                const std::string& content_type = "");
    // A body of exactly length bytes pulled from source.
    util::Result<Response> stream(std::string_view method, const std::string& target, const std::string& content_type,
                                  int64_t length, const BodySource& source, const Progress& progress);

    // GET target, from byte `from` on (a Range request when from > 0), the body streamed to sink.
    util::Result<Response> download(const std::string& target, int64_t from, const DownloadSink& sink);

    const ServerURL& server() const { return server_; }

private:
    util::Result<Response> run(std::string_view method, const std::string& target, const std::string& content_type,
                               int64_t length, const BodySource* source, const std::string* body,
                               const Progress* progress, const DownloadSink* sink = nullptr, int64_t from = 0);

    ServerURL server_;
    std::string token_;
};

// The user agent the client sends: not one the gateway's crawler screen refuses.
inline constexpr std::string_view kUserAgent = "quenlow-cli/1";

}  // namespace cli
