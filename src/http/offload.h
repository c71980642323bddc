// Blocking work from a handler coroutine: the function runs on the blocking pool and the
// coroutine resumes on its own executor (the connection's loop) with the result. Empty when
// the pool's queue is full, so the caller can refuse at once (see http::overloaded()).
// Exceptions thrown by the function are rethrown in the coroutine.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http.h"
#include "util/worker_pool.h"

namespace http {

namespace detail {
template <class R>
struct Offloaded {
    std::optional<R> value;
    std::exception_ptr error;
};
}  // namespace detail

template <class F>
Task<std::optional<std::invoke_result_t<F&>>> offload(F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "offloaded work returns a value");
    auto ex = co_await boost::asio::this_coro::executor;
    auto fn = std::make_shared<F>(std::move(f));
    // A named initiation: GCC 12 destroys a temporary with captures in a co_await
    // expression twice.
    auto initiation = [fn, ex](auto handler) {
        // The coroutine's handler must only ever be touched on its executor: the worker gives
        // up its reference before the completion is posted, so the last owner is the
        // posted completion.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto task = [fn, h, ex]() mutable {
            detail::Offloaded<R> out;
            try {
                out.value.emplace((*fn)());
            } catch (...) {
                out.error = std::current_exception();
            }
            boost::asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable { (*h)(std::move(out)); });
        };
        if (!util::blocking_pool().try_submit(std::move(task)))
            boost::asio::post(ex, [h = std::move(h)] { (*h)(detail::Offloaded<R>{}); });
    };
    auto done = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(detail::Offloaded<R>)>(
        std::move(initiation), boost::asio::use_awaitable);
    if (done.error) std::rethrow_exception(done.error);
    co_return std::move(done.value);
}

}  // namespace http
