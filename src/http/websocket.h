// A server-side WebSocket taken over from an HTTP exchange. Either the handler that upgraded
// the connection reads it with read() on the connection's loop, and the connection closes when
// that handler returns; or the handler detaches it, handing it the functions that take its
// messages, and returns at once: the socket then outlives the handler, its request and the
// coroutine frames of the chain. send() and close() may be called from any thread and never
// wait: messages queue up to a bound in bytes, and a peer that lets the queue fill is dropped.
#pragma once

#include <functional>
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
    // Reads the rest of the messages without the handler: each goes to on_message, on the
    // connection's loop, until it returns false, the peer leaves or goes silent, or the socket
    // is closed; then on_end runs once there and the connection ends. Called by the upgrading
    // handler instead of read(), just before it returns.
    using MessageFn = std::function<bool(const std::string&)>;
    virtual void detach(MessageFn on_message, std::function<void()> on_end) = 0;
};

}  // namespace http
