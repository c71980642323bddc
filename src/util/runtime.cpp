#include "util/runtime.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace util {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Loops {
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<WorkGuard> work;  // keeps each loop running while it has nothing to do
    std::vector<std::thread> threads;
};

std::mutex config_mu;  // guards wanted_threads, started
unsigned wanted_threads = 0;
bool started = false;
std::atomic<unsigned> next_loop{0};
thread_local bool loop_thread = false;
thread_local int loop_index = -1;

Loops* loops_ptr = nullptr;

// At exit the loops stop before static objects go away, so no handler runs against a
// destroyed one. Pending work is abandoned, not run.
void stop_loops() {
    for (auto& w : loops_ptr->work) w.reset();
    for (auto& c : loops_ptr->contexts) c->stop();
    for (auto& t : loops_ptr->threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

Loops& loops() {
    // Never destroyed: handlers may still reference a loop while the process ends.
    static Loops* l = [] {
        // A peer that leaves must be a write error, not a signal that ends the process
        // (sendfile(2) has no MSG_NOSIGNAL).
        std::signal(SIGPIPE, SIG_IGN);
        unsigned n;
        {
            std::lock_guard lock(config_mu);
            started = true;
            n = wanted_threads > 0 ? wanted_threads : std::max(1u, std::thread::hardware_concurrency());
        }
        auto* out = new Loops;
        for (unsigned i = 0; i < n; ++i) {
            // One thread runs each: the hint lets Asio leave out the locking of its scheduler.
            out->contexts.push_back(std::make_unique<boost::asio::io_context>(1));
            out->work.emplace_back(out->contexts.back()->get_executor());
            // Makes the loop's descriptors (epoll, timers, wake-ups) now rather than when a
            // first socket or timer lands on it.
            boost::asio::steady_timer warm(*out->contexts.back());
        }
        for (unsigned i = 0; i < n; ++i)
            out->threads.emplace_back([c = out->contexts[i].get(), i] {
                loop_thread = true;
                loop_index = static_cast<int>(i);
                const std::string name = "io-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                c->run();
            });
        loops_ptr = out;
        return out;
    }();
    static const bool kRegistered = [] { return std::atexit(stop_loops) == 0; }();
    (void)kRegistered;
    return *l;
}

}  // namespace

bool set_io_threads(unsigned n) {
    std::lock_guard lock(config_mu);
    if (started) return false;
    wanted_threads = n;
    return true;
}

unsigned io_threads() { return static_cast<unsigned>(loops().contexts.size()); }

boost::asio::io_context& io_loop(unsigned i) { return *loops().contexts.at(i); }

boost::asio::io_context& next_io_loop() {
    auto& l = loops();
    return *l.contexts[next_loop.fetch_add(1, std::memory_order_relaxed) % l.contexts.size()];
}

boost::asio::io_context& io_runtime() { return *loops().contexts.front(); }

bool on_io_thread() { return loop_thread; }

int io_loop_index() { return loop_index; }

}  // namespace util
