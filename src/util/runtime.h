// The process's I/O runtime: one event loop (io_context) per core, each run by one thread of
// its own, so a loop takes no locks for what runs on it. Nothing that blocks runs on a loop;
// blocking work goes to util::blocking_pool(). The loops start on first use and run until the
// process ends.
//
// How a listener or client gets its loop: a listener opens one acceptor per loop
// (io_loop(i) for i < io_threads(), with SO_REUSEPORT; see http::Server) and a socket lives on
// the loop that accepted it for its whole life, so its own state needs no strand. A client or
// a service that owns a few sockets takes next_io_loop() once per socket. Work that must reach
// another loop posts to that loop's executor explicitly.
#pragma once

#include <boost/asio/io_context.hpp>

namespace util {

// Sets the number of loops; 0 is one per core. Only before the loops start (the first call
// of io_loop(), next_io_loop() or io_runtime()); false afterwards.
bool set_io_threads(unsigned n);
// Number of loops.
unsigned io_threads();
// Loop i, for i < io_threads().
boost::asio::io_context& io_loop(unsigned i);
// The loops in turn: where a new client socket or timer of a service goes.
boost::asio::io_context& next_io_loop();
// Loop 0: for services that own one socket or timer and for code written before the loops.
boost::asio::io_context& io_runtime();
// True on a loop's thread, where nothing may wait.
bool on_io_thread();
// The index of the loop the calling thread runs; -1 off the loops.
int io_loop_index();

}  // namespace util
