// Test helpers for the HTTP platform: a recording ResponseWriter, an in-memory body and a
// raw loopback client for talking to a running Server byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "http/server.h"
#include "http_fakes.h"

namespace httptest {

using Recorder = testsupport::Recorder;
using StringBody = testsupport::StringBody;

http::Request make_request(std::string method, std::string target);

// A Server on a free loopback port, served from a background thread, closed at the end.
class RunningServer {
public:
    explicit RunningServer(http::Handler h, http::ServerLimits limits = {}, std::string host = "127.0.0.1");
    ~RunningServer();
    uint16_t port() const { return server_->port(); }
    http::Server& server() { return *server_; }

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

// A blocking loopback TCP client with a receive timeout.
class RawClient {
public:
    explicit RawClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5), bool v6 = false);
    ~RawClient();
    void send(std::string_view data);
    // Reads until the peer closes or the timeout passes.
    std::string read_all();
    // Reads one response: headers, then Content-Length bytes or chunks up to the final one.
    std::string read_response();
    bool closed_by_peer();  // true when the next read sees end of stream
    void close();
    // A small receive buffer makes a client that never reads stall the server's sends early.
    void shrink_receive_buffer();

private:
    std::string read_some();
    int fd_ = -1;
    std::string pending_;
};

// Threads of this process now.
std::size_t thread_count();

// The body of a raw response, de-chunked when it is chunked.
std::string response_body(const std::string& response);

}  // namespace httptest
