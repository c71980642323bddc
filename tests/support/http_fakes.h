// Test doubles for the HTTP handler model, shared by every test program: a ResponseWriter that
// records the exchange and an in-memory request body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <exception>
#include <map>
#include <optional>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "http/http.h"
#include "util/runtime.h"

namespace testsupport {

// A request as the server hands it over: path and query split, the body still to be read (the
// blocking() adapter reads it into buffered_body; a test calling a handler directly sets
// buffered_body itself).
inline http::Request make_request(const std::string& method, const std::string& target, const std::string& body = "",
                                  const std::map<std::string, std::string>& headers = {}) {
    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = "localhost";
    req.remote_addr = "127.0.0.1:40000";
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_shared<http::MemoryBody>(body);
    return req;
}

// headers is what the handler set; sent is a copy of it taken when the status went out, which
// is what a client would have seen.
class Recorder : public http::ResponseWriter {
public:
    http::Headers& header() override { return headers; }
    void write_header(int s) override {
        if (code != 0) return;
        code = s;
        sent = headers;
    }
    bool write(std::string_view d) override {
        if (code == 0) write_header(200);
        body.append(d);
        ++writes;
        return true;
    }
    http::Task<bool> flush() override { co_return true; }
    int status() const override { return code; }
    bool header_written() const override { return code != 0; }

    http::Headers headers;
    http::Headers sent;
    int code = 0;
    std::string body;
    int writes = 0;
};

// Runs a coroutine handler to its end on the process's I/O runtime, as the server does (work
// it hands to the blocking pool included); exceptions come out of the call.
inline void serve(const http::Handler& h, http::ResponseWriter& w, http::Request& req) {
    std::promise<std::exception_ptr> done;
    boost::asio::co_spawn(boost::asio::make_strand(util::io_runtime()), h(w, req),
                          [&](std::exception_ptr e) { done.set_value(e); });
    if (auto e = done.get_future().get()) std::rethrow_exception(e);
}

// Runs one awaitable to its end on the I/O runtime and returns its value.
template <class T>
T run(http::Task<T> task) {
    std::optional<T> out;
    std::promise<std::exception_ptr> done;
    boost::asio::co_spawn(
        boost::asio::make_strand(util::io_runtime()),
        [&]() -> http::Task<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { done.set_value(e); });
    if (auto e = done.get_future().get()) std::rethrow_exception(e);
    return std::move(*out);
}

// Serves its bytes in reads of at most max_read bytes.
class StringBody : public http::BodyReader {
public:
    explicit StringBody(std::string s, std::size_t max_read = SIZE_MAX) : s_(std::move(s)), max_(max_read) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min({n, max_, s_.size() - pos_});
        s_.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
    std::size_t max_;
};

// A request body for coroutine handlers, served in reads of at most max_read bytes.
class AsyncStringBody : public http::Body {
public:
    explicit AsyncStringBody(std::string s, std::size_t max_read = SIZE_MAX) : inner_(std::move(s), max_read) {}
    http::Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override { co_return inner_.read(buf, n); }

private:
    StringBody inner_;
};

// Serves its bytes in reads of at most step bytes and fails with error_text once fail_at bytes
// are out, as a stream that breaks part-way does.
class FailingBody : public http::BodyReader {
public:
    explicit FailingBody(std::string data, std::size_t step = SIZE_MAX, std::size_t fail_at = SIZE_MAX,
                         std::string error_text = "boom")
        : data_(std::move(data)), step_(step), fail_at_(fail_at), error_(std::move(error_text)) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        if (pos_ >= fail_at_) return util::Error(error_);
        std::size_t k = std::min({n, step_, data_.size() - pos_, fail_at_ - pos_});
        data_.copy(buf, k, pos_);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t step_;
    std::size_t fail_at_;
    std::string error_;
};

}  // namespace testsupport
