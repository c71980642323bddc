// The HTTP handler model every package serves through. A handler is a coroutine on its
// connection's loop: it must never block. Body reads, response sends, send_file and the
// WebSocket upgrade are awaitable and bounded by the server's deadlines; blocking work (SQLite,
// disk, relays) goes through offload() (http/offload.h) or the blocking() adapter below.
// Middleware takes the next handler and returns a handler.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/query.h"
#include "util/reader.h"
#include "util/result.h"

namespace http {

class HeaderBlock;

// Header fields in arrival order; names compare case-insensitively. Besides fields set one by
// one, a response's headers may use prepared blocks (HeaderBlock), whose fields count as set
// before the others and go out as one string.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void set(std::string_view name, std::string value);  // replaces every field of that name
    void add(std::string_view name, std::string value);
    void del(std::string_view name);
    // Sets every field of the block, as set() would, without copying it. The block must
    // outlive these headers and their copies.
    void use(const HeaderBlock& block);
    void reserve(std::size_t n) { fields_.reserve(n); }
    std::string get(std::string_view name) const;  // first value, "" when absent
    bool has(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

    // The fields set one by one; the blocks' are not among them (see for_each()).
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const;
    // f(name, value) for every field, those of the blocks first.
    template <class F>
    void for_each(F&& f) const;

    // A block in use and which of its fields (bit i for field i) were replaced or removed since.
    struct UsedBlock {
        const HeaderBlock* block = nullptr;
        uint32_t dropped = 0;
    };
    std::span<const UsedBlock> blocks() const { return {blocks_.data(), used_}; }

private:
    static constexpr std::size_t kMaxBlocks = 4;
    // Marks the blocks' fields of that name as dropped.
    void drop_from_blocks(std::string_view name);
    template <class F>
    void for_each_block_field(F&& f) const;

    std::vector<Field> fields_;
    std::array<UsedBlock, kMaxBlocks> blocks_{};
    std::size_t used_ = 0;
};

// Fields formatted once into the text of a response head ("Name: value\r\n" each), for the
// fields many responses send alike. At most 32 fields; a name that is not a token or a value
// with control characters other than tab leaves its field out.
class HeaderBlock {
public:
    static constexpr std::size_t kMaxFields = 32;
    explicit HeaderBlock(const std::vector<Headers::Field>& fields);

    struct Entry {
        std::string name, value;
        std::size_t begin = 0, end = 0;  // the field's line in text()
    };
    const std::string& text() const { return text_; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::string text_;
};

template <class F>
void Headers::for_each_block_field(F&& f) const {
    for (std::size_t b = 0; b < used_; ++b) {
        const auto& entries = blocks_[b].block->entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!(blocks_[b].dropped & (uint32_t{1} << i))) f(entries[i]);
    }
}

template <class F>
void Headers::for_each(F&& f) const {
    for_each_block_field([&](const HeaderBlock::Entry& e) { f(e.name, e.value); });
    for (const auto& [k, v] : fields_) f(k, v);
}

bool iequals(std::string_view a, std::string_view b);

template <class T>
using Task = boost::asio::awaitable<T>;

// A request body or spooled part as blocking code reads it.
using BodyReader = util::Reader;

// Reads the rest of a byte stream into memory; fails with "request body too large" past limit.
util::Result<std::string> read_all(BodyReader& body, std::size_t limit = SIZE_MAX);

// A request body as it arrives from the client. read returns 0 at the end of the body and an
// error when the client stalls past the body deadline or leaves.
class Body {
public:
    virtual ~Body() = default;
    virtual Task<util::Result<std::size_t>> read(char* buf, std::size_t n) = 0;
    // Appends up to max bytes of the body to out; 0 at its end. A body from a client grows out
    // only once bytes have arrived and only by what arrived, so a stalled client costs no
    // buffer of the reader's.
    virtual Task<util::Result<std::size_t>> read_into(std::string& out, std::size_t max);
};

// A body held in memory.
class MemoryBody final : public Body {
public:
    explicit MemoryBody(std::string data) : data_(std::move(data)) {}
    Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Reads the rest of a request body; fails with "request body too large" past limit bytes.
Task<util::Result<std::string>> read_all(Body& body, std::size_t limit = SIZE_MAX);

// Query strings and escaping (util/query.h), named here for handlers.
using util::encode_query;
using util::parse_query;
using util::parse_query_pairs;
using util::path_escape;
using util::query_escape;
using util::QueryPairs;
using util::QueryValues;
using util::unescape;

struct Request {
    std::string method;
    std::string target;     // request target as received
    std::string path;       // decoded path
    std::string raw_path;   // path as received when it differs from the decoded form, else ""
    std::string raw_query;  // after '?', as received
    unsigned version = 11;  // 10 or 11
    Headers headers;
    std::string host;
    std::string remote_addr;  // "ip:port" of the connection's peer
    bool tls = false;
    int64_t content_length = -1;  // -1 when unknown (chunked) ; 0 for no body
    std::shared_ptr<Body> body;
    // Set by the blocking() adapter: the whole body, read before the handler ran, or the
    // error that ended reading it.
    std::optional<util::Result<std::string>> buffered_body;
    std::map<std::string, std::string> vars;  // path variables set by the router
    std::map<std::string, std::any> context;  // request-scoped values set by middleware

    std::string var(const std::string& name) const;
    QueryValues query() const { return parse_query(raw_query); }
    std::string query_value(std::string_view key) const;  // first value or ""
    std::optional<std::string> cookie(std::string_view name) const;
    std::string remote_ip() const;  // remote_addr without the port
};

// For handlers run by blocking(): the body read before the handler ran; "request body too
// large" past limit.
util::Result<std::string> buffered_body(const Request& req, std::size_t limit = SIZE_MAX);

class WebSocket;

// The response side of one exchange. Headers may change until write_header (or the first
// write, which sends 200). write() only buffers; bytes leave at flush(), at send_file() or
// when the handler ends. With a Content-Length set before the first byte leaves the body is
// sent as is; otherwise a body that is complete when the handler ends gets a computed length
// and a streamed one is chunked. Handlers that produce more than a small body flush as they go,
// so a connection holds at most one slice of it.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    virtual void write_header(int status) = 0;
    // False once the client is gone; later writes are dropped.
    virtual bool write(std::string_view data) = 0;
    // Sends what is buffered; false when the client is gone or stalled past the send deadline.
    virtual Task<bool> flush() = 0;
    // Sends length bytes of the open file fd from offset as body bytes, without copying them
    // through the process where the connection allows it. False when the client is gone or
    // the file ends early.
    virtual Task<bool> send_file(int fd, int64_t offset, int64_t length);
    virtual int status() const = 0;  // 0 until the header is written
    virtual bool header_written() const = 0;
    // Takes the connection over for the WebSocket protocol (101 sent). Null with an error when
    // the request is not a WebSocket upgrade or the handshake failed.
    virtual Task<util::Result<std::shared_ptr<WebSocket>>> upgrade_websocket(Request& req);
};

// write() then flush().
Task<bool> send(ResponseWriter& w, std::string_view data);

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;
// A handler written as a plain function; see inline_handler() and blocking().
using SyncHandler = std::function<void(ResponseWriter&, Request&)>;

// Runs h on the connection itself. For handlers that never block and never read the body:
// health, pages, redirects, in-memory lookups.
Handler inline_handler(SyncHandler h);
// Runs h on the blocking pool: the body is read first (up to body_limit; see buffered_body()),
// the response is collected in memory and sent when h returns. When the pool's queue is full
// the request gets 503 with Retry-After.
Handler blocking(SyncHandler h, std::size_t body_limit = 1 << 20);
// The answer to a request refused because the blocking pool is full.
void overloaded(ResponseWriter& w);

// A plain-text refusal: status, "text/plain; charset=utf-8", nosniff, message and a line feed.
void plain_error(ResponseWriter& w, std::string_view message, int status);
// The server's own 404: plain_error "404 page not found".
void not_found(ResponseWriter& w, Request& req);
Task<void> not_found_handler(ResponseWriter& w, Request& req);
const char* status_text(int status);

}  // namespace http
