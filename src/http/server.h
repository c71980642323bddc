// HTTP/1.1 server: one coroutine per connection reads requests, handlers run on a growing pool
// of worker threads with blocking I/O on the connection, keep-alive between requests.
// close() shuts the listener and every open connection at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http.h"
#include "util/result.h"

namespace http {

class Server {
public:
    explicit Server(Handler handler, std::string name = "http");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens ("0.0.0.0", 9876). Port 0 picks a free port (see port()).
    util::Status listen(const std::string& host, uint16_t port);
    // Serves until close(); returns the error that ended serving, ok after close().
    util::Status serve();
    util::Status listen_and_serve(const std::string& host, uint16_t port);
    void close();
    uint16_t port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
