#include "util/runtime.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace util {

namespace {
std::vector<std::thread>* runtime_threads = nullptr;
// Keeps the runtime running while it has nothing to do.
boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* runtime_work = nullptr;

// At exit the runtime stops before static objects go away, so no handler runs against a
// destroyed one. Pending work is abandoned, not run.
void stop_runtime() {
    runtime_work->reset();
    io_runtime().stop();
    for (auto& t : *runtime_threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}
}  // namespace

unsigned io_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
}

boost::asio::io_context& io_runtime() {
    // Never destroyed: handlers may still reference it while the process ends.
    static boost::asio::io_context* ioc = [] {
        // A peer that leaves must be a write error, not a signal that ends the process
        // (sendfile(2) has no MSG_NOSIGNAL).
        std::signal(SIGPIPE, SIG_IGN);
        auto* c = new boost::asio::io_context(static_cast<int>(io_threads()));
        runtime_work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(c->get_executor());
        runtime_threads = new std::vector<std::thread>;
        for (unsigned i = 0; i < io_threads(); ++i) runtime_threads->emplace_back([c] { c->run(); });
        return c;
    }();
    static const bool registered = [] { return std::atexit(stop_runtime) == 0; }();
    (void)registered;
    return *ioc;
}

}  // namespace util
