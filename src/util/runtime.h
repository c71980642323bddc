// The process's one I/O runtime: a single io_context run by a few threads, shared by the HTTP
// listeners, the DHT socket, relay clients and timers. Nothing that blocks runs on it; blocking
// work goes to util::blocking_pool(). Started on first use, it runs until the process ends.
#pragma once

#include <boost/asio/io_context.hpp>

namespace util {

boost::asio::io_context& io_runtime();
// Threads running io_runtime() (clamped from the core count).
unsigned io_threads();

}  // namespace util
