// HTTP/1.1 server on the process's event loops: one acceptor per loop on a shared port, and
// one coroutine per connection, on the loop that accepted it for its whole life, reads
// requests and runs the handler, keep-alive between requests. Every read and write has a
// deadline and the number of connections is bounded, in all and per client address. close()
// shuts the listeners and every open connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http.h"
#include "util/result.h"

namespace http {

struct ServerLimits {
    std::chrono::milliseconds header_timeout{10'000};  // the whole request head
    std::chrono::milliseconds idle_timeout{75'000};    // keep-alive wait for the next request
    std::chrono::milliseconds body_timeout{60'000};    // without a body byte
    std::chrono::milliseconds send_timeout{60'000};    // without a response byte leaving
    std::size_t max_header_bytes = 64 * 1024;          // the whole head, however many fields: past it, 431
    std::size_t max_header_fields = 100;               // fields of one head: past it, 431
    std::size_t max_connections = 10'000;              // of the whole process; past it, new ones are closed
    // Of one client address (an IPv6 client's /64) on this listener, and never more than half
    // of max_connections, so one address cannot take the room others need; past it, its new
    // connections are closed at once.
    std::size_t max_connections_per_ip = 1'000;
};

class Server {
public:
    explicit Server(Handler handler, std::string name = "http", ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. An empty host is every address, IPv6 and IPv4 on one socket where the
    // system has IPv6 and IPv4 only otherwise. Port 0 picks a free port (see port()).
    util::Status listen(const std::string& host, uint16_t port);
    // Serves until close(); returns the error that ended serving, ok after close().
    util::Status serve();
    util::Status listen_and_serve(const std::string& host, uint16_t port);
    void close();
    uint16_t port() const;
    std::size_t connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
