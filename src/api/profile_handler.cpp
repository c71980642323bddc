// The profile endpoint over the profile fetcher: a cached answer at once, else a look-up on the
// blocking pool that the connection waits for without holding a thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/errors.h"
#include "api/system_handlers.h"
#include "http/json_response.h"
#include "middleware/client_limiter.h"
#include "profile/profile.h"
#include "util/worker_pool.h"

namespace api {
namespace {

using Outcome = profile::ProfileFetcher::Outcome;

// Look-ups one client address may start or join: a second each, twenty at once. Cached
// answers are not counted.
constexpr middleware::ClientRateLimiter::Options kClientLookups{.rate = 1, .burst = 20};

http::Task<Outcome> look_up(profile::ProfileFetcher& fetcher, const std::string& pubkey) {
    auto ex = co_await boost::asio::this_coro::executor;
    // A named initiation: GCC 12 destroys a temporary with captures in a co_await expression
    // twice.
    auto initiation = [&fetcher, pubkey, ex](auto handler) {
        // The coroutine's handler is only ever touched on its executor: whoever ends the
        // look-up gives up its reference before the completion is posted.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = fetcher.Start(pubkey, [h, ex](const Outcome& o) mutable {
            boost::asio::post(ex, [h = std::move(h), o]() mutable { (*h)(std::move(o)); });
        });
        if (job && !util::blocking_pool().try_submit(std::move(job))) fetcher.abandon(pubkey);
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        std::move(initiation), boost::asio::use_awaitable);
}

void write_profile(http::ResponseWriter& w, const std::string& pubkey, const Outcome& prof, int retry_after) {
    if (prof) {
        // Keys of the outer object are alphabetical; the profile keeps its field order.
        json::Ordered out;
        out["profile"] = profile::to_json(*prof);
        out["pubkey"] = pubkey;
        out["success"] = true;
        http::write_json(w, 200, out);
        return;
    }
    if (prof.error().code() == util::Errc::busy) {
        w.header().set("Retry-After", std::to_string(retry_after));
        writeError(w, 503, "Profile look-ups busy", "Too many profile look-ups in flight, retry later",
                   "service_unavailable_error");
        return;
    }
    writeError(w, 404, "Profile not found", "Could not fetch profile for user: " + prof.error().message(),
               "not_found_error");
}

}  // namespace

http::Handler ProfileHandler(profile::ProfileFetcher& fetcher, http::TrustedProxies trusted) {
    auto limiter = std::make_shared<middleware::ClientRateLimiter>(kClientLookups);
    auto proxies = std::make_shared<const http::TrustedProxies>(std::move(trusted));
    const int retry_after = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(fetcher.options().deadline).count()));
    return [&fetcher, limiter, proxies, retry_after](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
        const std::string pubkey = req.var("pubkey");
        if (pubkey.empty()) {
            writeError(w, 400, "Missing pubkey", "Pubkey parameter is required", "validation_error");
            co_return;
        }
        if (pubkey.size() != 64) {
            writeError(w, 400, "Invalid pubkey format", "Pubkey must be 64 character hex string", "validation_error");
            co_return;
        }
        if (auto hit = fetcher.cached(pubkey)) {
            write_profile(w, pubkey, *hit, retry_after);
            co_return;
        }
        if (!limiter->allow(http::client_ip(req, *proxies))) {
            w.header().set("Retry-After", "1");
            writeError(w, 429, "Rate limit exceeded", "Too many profile look-ups from this address",
                       "rate_limit_error");
            co_return;
        }
        write_profile(w, pubkey, co_await look_up(fetcher, pubkey), retry_after);
    };
}

}  // namespace api
