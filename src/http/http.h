// The HTTP handler model every package serves through: a handler gets a ResponseWriter and a
// Request, runs on a worker thread and may block (database, disk, relays) without stalling
// other connections. Middleware takes the next handler and returns a handler.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void set(std::string_view name, std::string value);  // replaces every field of that name
    void add(std::string_view name, std::string value);
    void del(std::string_view name);
    std::string get(std::string_view name) const;  // first value, "" when absent
    bool has(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Streamed request body. read returns 0 at the end of the body.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual util::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads the rest of a body into memory; fails with "request body too large" past limit bytes.
util::Result<std::string> read_all(BodyReader& body, std::size_t limit = SIZE_MAX);

// Parsed query string: keys in ascending order, values in arrival order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parse_query(std::string_view raw_query);
// The same pairs in arrival order, keys repeated as they came.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query_pairs(std::string_view raw_query);
std::string encode_query(const QueryValues& values);  // keys sorted, as url.Values.Encode
std::string query_escape(std::string_view s);          // spaces as '+'
std::string path_escape(std::string_view s);           // one path segment, spaces as %20
// Percent-decoding; '+' becomes a blank when plus_is_space. Empty optional on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space);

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
    std::shared_ptr<BodyReader> body;
    std::map<std::string, std::string> vars;  // path variables set by the router
    std::map<std::string, std::any> context;  // request-scoped values set by middleware

    std::string var(const std::string& name) const;
    QueryValues query() const { return parse_query(raw_query); }
    std::string query_value(std::string_view key) const;  // first value or ""
    std::optional<std::string> cookie(std::string_view name) const;
    std::string remote_ip() const;  // remote_addr without the port
};

class WebSocket;

// The response side of one exchange. Headers may change until write_header (or the first
// write, which sends 200). With a Content-Length set before the first write the body is sent
// as is; otherwise small bodies get a computed length and large ones are chunked.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    virtual void write_header(int status) = 0;
    // False once the client is gone; later writes are dropped.
    virtual bool write(std::string_view data) = 0;
    virtual bool flush() = 0;
    // Sends length bytes of the open file fd from offset as body bytes, without copying them
    // through the process where the connection allows it. False when the client is gone or
    // the file ends early.
    virtual bool send_file(int fd, int64_t offset, int64_t length);
    virtual int status() const = 0;  // 0 until the header is written
    virtual bool header_written() const = 0;
    // Takes the connection over for the WebSocket protocol (101 sent). Null with an error when
    // the request is not a WebSocket upgrade or the handshake failed.
    virtual util::Result<std::shared_ptr<WebSocket>> upgrade_websocket(Request& req);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text refusal: status, "text/plain; charset=utf-8", nosniff, message and a line feed.
void plain_error(ResponseWriter& w, std::string_view message, int status);
// The server's own 404: plain_error "404 page not found".
void not_found(ResponseWriter& w, Request& req);
const char* status_text(int status);

}  // namespace http
