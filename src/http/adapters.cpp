// Plain-function handlers inside the coroutine handler model.
#include "http/http.h"
#include "http/offload.h"

namespace http {

namespace {

// Collects a response made on a worker thread; the connection sends it afterwards.
class BufferedResponse final : public ResponseWriter {
public:
    explicit BufferedResponse(const Headers& start) : headers_(start) {}

    Headers& header() override { return headers_; }
    void write_header(int status) override {
        // The first status wins; a later one is dropped, as it would be once a status line had
        // gone out.
        if (status_ == 0) status_ = status;
    }
    bool write(std::string_view data) override {
        if (status_ == 0) write_header(200);
        body_.append(data);
        return true;
    }
    // Nothing leaves the buffer before replay, so there is nothing to wait for.
    Task<bool> flush() override { co_return true; }
    int status() const override { return status_; }
    bool header_written() const override { return status_ != 0; }

    // Replacing w's headers whole keeps those set earlier, since the buffer started from a copy of
    // them, and lets removals by the handler take effect. If the handler set no status and wrote
    // nothing, w gets the headers alone.
    void replay(ResponseWriter& w) {
        w.header() = headers_;
        if (status_ == 0) return;
        w.write_header(status_);
        if (!body_.empty()) w.write(body_);
    }

private:
    Headers headers_;
    int status_ = 0;
    std::string body_;
};

}  // namespace

// Runs h to its end without suspending, so a slow h holds up the thread that resumed the
// coroutine.
Handler inline_handler(SyncHandler h) {
    return [h = std::move(h)](ResponseWriter& w, Request& req) -> Task<void> {
        h(w, req);
        co_return;
    };
}

Handler blocking(SyncHandler h, std::size_t body_limit) {
    auto fn = std::make_shared<SyncHandler>(std::move(h));
    return [fn, body_limit](ResponseWriter& w, Request& req) -> Task<void> {
        if (req.body) req.buffered_body = co_await read_all(*req.body, body_limit);
        BufferedResponse out(w.header());
        // The job holds the handler: a pool thread may still run it after everything that
        // made it is gone (the process ending with a request in the pool). Named, not a
        // temporary of the co_await: GCC 12 would destroy it, and its handler, twice.
        auto job = [&out, &req, fn] {
            (*fn)(out, req);
            return true;
        };
        auto ran = co_await offload(std::move(job));
        if (!ran) {
            overloaded(w);
            co_return;
        }
        out.replay(w);
    };
}

void overloaded(ResponseWriter& w) {
    w.header().set("Retry-After", "1");
    plain_error(w, "503 Service Unavailable: server busy", 503);
}

}  // namespace http
