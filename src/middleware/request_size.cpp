#include <algorithm>
#include <memory>
#include <mutex>

#include "middleware/protection.h"

namespace middleware {
namespace {

class LimitedBody final : public http::Body {
public:
    LimitedBody(std::shared_ptr<http::Body> inner, uint64_t limit, http::ResponseWriter& w)
        : inner_(std::move(inner)), remaining_(limit), writer_(&w) {}

    http::Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override {
        auto want = co_await allowance(n);
        if (!want || *want == 0) co_return want;
        co_return taken(co_await inner_->read(buf, *want));
    }

    http::Task<util::Result<std::size_t>> read_into(std::string& out, std::size_t max) override {
        auto want = co_await allowance(max);
        if (!want || *want == 0) co_return want;
        co_return taken(co_await inner_->read_into(out, *want));
    }

    // The writer is only valid while the handler runs; a body kept beyond that stops touching it.
    void detach() {
        std::lock_guard lock(mu_);
        writer_ = nullptr;
    }

private:
    // What the caller may read now: 0 at the end of a body within the limit, an error past it.
    http::Task<util::Result<std::size_t>> allowance(std::size_t n) {
        if (exceeded_) co_return too_large();
        if (n == 0) co_return std::size_t{0};
        if (remaining_ == 0) {
            // At the limit: the body is acceptable only if nothing follows.
            char probe;
            auto got = co_await inner_->read(&probe, 1);
            if (!got) co_return got.error();
            if (*got == 0) co_return std::size_t{0};
            exceeded_ = true;
            co_return too_large();
        }
        co_return static_cast<std::size_t>(std::min<uint64_t>(n, remaining_));
    }

    util::Result<std::size_t> taken(util::Result<std::size_t> got) {
        if (got) remaining_ -= *got;
        return got;
    }

    util::Error too_large() {
        std::lock_guard lock(mu_);
        if (writer_ != nullptr && !writer_->header_written()) writer_->header().set("Connection", "close");
        return util::Error("request body too large");
    }

    std::shared_ptr<http::Body> inner_;
    uint64_t remaining_;
    bool exceeded_ = false;
    std::mutex mu_;  // guards writer_
    http::ResponseWriter* writer_;
};

}  // namespace

http::Middleware RequestSizeLimit(int64_t max_bytes) {
    uint64_t limit = max_bytes < 0 ? 0 : static_cast<uint64_t>(max_bytes);
    return [limit](http::Handler next) -> http::Handler {
        return [limit, next = std::move(next)](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
            if (!req.body) {
                co_await next(w, req);
                co_return;
            }
            auto limited = std::make_shared<LimitedBody>(req.body, limit, w);
            req.body = limited;
            co_await next(w, req);
            limited->detach();
        };
    };
}

}  // namespace middleware
