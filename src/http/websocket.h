// A server-side WebSocket taken over from an HTTP exchange. It lives as long as the handler
// that upgraded the connection keeps reading: when that handler returns, the connection closes.
// read() is awaited by that handler on the connection's loop; send() and close() may be
// called from any thread and never wait: messages queue up to a bound in bytes, and a peer
// that lets the queue fill is dropped.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"
#include "util/result.h"

namespace http {

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Next text or binary message; an error when the peer closed, went silent past the
    // ping deadline, or the connection failed.
    virtual Task<util::Result<std::string>> read() = 0;
    virtual util::Status send(std::string text) = 0;
    virtual void close() = 0;
    // Lowers the largest message read() accepts; a larger one fails the read. Called by the
    // upgrading handler before it reads.
    virtual void set_max_message(std::size_t bytes) { (void)bytes; }
};

}  // namespace http
