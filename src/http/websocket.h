// A server-side WebSocket taken over from an HTTP exchange. read() blocks the calling thread;
// send() may be called from any thread and never blocks on a slow peer beyond its queue.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace http {

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Next text or binary message; an error when the peer closed or the connection failed.
    virtual util::Result<std::string> read() = 0;
    virtual util::Status send(const std::string& text) = 0;
    virtual void close() = 0;
};

}  // namespace http
