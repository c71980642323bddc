/*
 * Carries out one HTTP/1.1 request per call over a fresh connection, plain or TLS. send, stream
 * and download differ in where the request body comes from and where the answer goes, and all
 * three end in run, which resolves the host, builds the request head and connects. run hands the
 * connected stream to exchange, which writes head and body and then reads the answer into memory
 * or, for a download, passes it through receive_to to the caller's sink. A Client keeps just the
 * parsed address and the token, so calls share no connection.
 */
#include "cli/client.h"

#include <chrono>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

namespace cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
// No byte moving in either direction for this long ends the exchange.
constexpr auto kStallTimeout = 60s;
// 16 MiB, for answers held in memory. Downloads go through receive_to, which has no such limit.
constexpr std::size_t kMaxResponse = 16 << 20;
constexpr std::size_t kSlice = 256 << 10;

std::string describe(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
}

// What failed, with the server named: the message people see.
util::Error failure(const ServerURL& s, const char* step, const beast::error_code& ec) {
    return util::Error(std::string(step) + " " + s.text + ": " + describe(ec));
}

constexpr std::size_t kMaxErrorBody = 64 << 10;

// Reads the answer in slices, so memory use does not grow with the file. Stream is the plain or
// the TLS stream.
template <class Stream>
util::Result<Response> receive_to(Stream& stream, const ServerURL& s, const DownloadSink& sink) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    beast::error_code ec;
    beast::flat_buffer rbuf;
    bhttp::response_parser<bhttp::buffer_body> parser;
    // Beast's default limit for a response body would cut off large files.
    parser.body_limit(boost::none);
    tcp_layer.expires_after(kStallTimeout);
    bhttp::read_header(stream, rbuf, parser, ec);
    if (ec) return failure(s, "reading the answer of", ec);
    Response out;
    const auto& h = parser.get();
    out.status = static_cast<int>(h.result_int());
    out.content_type = std::string(h[bhttp::field::content_type]);
    // Decides where the body goes: to the sink, or into out.body as error text.
    const bool ok = out.status == 200 || out.status == 206;
    if (ok) {
        const auto length = parser.content_length();
        // -1 when the answer has no Content-Length, as with chunked encoding.
        auto st = sink.head(out.status, length ? static_cast<int64_t>(*length) : -1,
                            std::string(h[bhttp::field::content_range]));
        if (!st) return st.error();
    }
    std::string buf(kSlice, '\0');
    while (!parser.is_done()) {
        // The parser advances data and lowers size as it fills the buffer, so both must be set
        // again before each read.
        parser.get().body().data = buf.data();
        parser.get().body().size = buf.size();
        tcp_layer.expires_after(kStallTimeout);
        bhttp::read(stream, rbuf, parser, ec);
        // Not a failure: the slice is full and the parser wants a new buffer, which the next round
        // supplies.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return failure(s, "reading the answer of", ec);
        // size now holds the unused room: 262144 minus 162144 left over means 100000 bytes
        // arrived.
        const std::size_t n = buf.size() - parser.get().body().size;
        if (n == 0) continue;
        if (ok) {
            if (auto st = sink.write(std::string_view(buf.data(), n)); !st) return st.error();
        } else if (out.body.size() < kMaxErrorBody) {
            // With 65000 bytes kept, 536 more fit under the 65536 limit. Anything beyond is still
            // read from the connection but dropped.
            out.body.append(buf.data(), std::min(n, kMaxErrorBody - out.body.size()));
        }
    }
    return out;
}

// Sends head, then body, then reads the answer. The body comes from a non-empty string, else from
// source, else there is none. length must match it, because it is announced before the first body
// byte leaves.
template <class Stream>
util::Result<Response> exchange(Stream& stream, const ServerURL& s, bhttp::request<bhttp::empty_body>& head,
                                int64_t length, const BodySource* source, const std::string* body,
                                const Progress* progress, const DownloadSink* sink) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    beast::error_code ec;
    head.content_length(static_cast<uint64_t>(length));
    bhttp::request_serializer<bhttp::empty_body> sr(head);
    tcp_layer.expires_after(kStallTimeout);
    // Beast writes just the header here. The body follows through asio::write, which lets it come
    // from a source in slices.
    bhttp::write_header(stream, sr, ec);
    if (ec) return failure(s, "sending to", ec);
    if (body && !body->empty()) {
        tcp_layer.expires_after(kStallTimeout);
        asio::write(stream, asio::buffer(*body), ec);
        if (ec) return failure(s, "sending to", ec);
    } else if (source) {
        std::string buf(kSlice, '\0');
        int64_t sent = 0;
        while (sent < length) {
            // Never asks for more than the announced length leaves. For 600000 bytes and a source
            // that fills the buffer, the slices are 262144, 262144 and 75712.
            auto n = (*source)(buf.data(), static_cast<std::size_t>(std::min<int64_t>(length - sent, kSlice)));
            if (!n) return n.error();
            // The server would keep waiting for the missing bytes, so a source that ends early has
            // to end the exchange.
            if (*n == 0) return util::Error("the file ended before its announced size (changed while uploading?)");
            tcp_layer.expires_after(kStallTimeout);
            asio::write(stream, asio::buffer(buf.data(), *n), ec);
            if (ec) return failure(s, "sending to", ec);
            sent += static_cast<int64_t>(*n);
            // The pointer may be null and the function it points to may be empty; both mean no
            // reports.
            if (progress && *progress) (*progress)(sent);
        }
    }
    if (sink) return receive_to(stream, s, *sink);
    beast::flat_buffer rbuf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxResponse);
    tcp_layer.expires_after(kStallTimeout);
    bhttp::read(stream, rbuf, parser, ec);
    if (ec) return failure(s, "reading the answer of", ec);
    auto& res = parser.get();
    Response out;
    out.status = static_cast<int>(res.result_int());
    out.content_type = std::string(res[bhttp::field::content_type]);
    out.body = std::move(res.body());
    return out;
}

}  // namespace

util::Result<ServerURL> ServerURL::parse(std::string_view text) {
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u) return util::Error("not a server URL: " + std::string(text) + " (want http://host[:port])");
    ServerURL s;
    std::string scheme(u->scheme());
    // Catches a forgotten scheme too: "localhost:8080" parses as a URI whose scheme is
    // "localhost".
    if (scheme != "http" && scheme != "https")
        return util::Error("not a server URL: " + std::string(text) + " (the scheme must be http or https)");
    s.tls = scheme == "https";
    s.host = std::string(u->host_address());
    // These parts would have no place in the request targets and links built from the address, so
    // they are refused rather than dropped.
    if (s.host.empty() || u->has_userinfo() || u->has_query() || u->has_fragment())
        return util::Error("not a server URL: " + std::string(text) + " (want http://host[:port])");
    // Always filled, because the resolver needs a port. The authority below shows it only if the
    // user gave one.
    s.port = u->has_port() ? std::string(u->port()) : (s.tls ? "443" : "80");
    s.prefix = std::string(u->encoded_path());
    while (!s.prefix.empty() && s.prefix.back() == '/') s.prefix.pop_back();
    // host_address() leaves out the brackets of an IPv6 address. The resolver wants it that way,
    // but in a URL or Host header they separate the address from the port.
    std::string host_text = u->host_type() == boost::urls::host_type::ipv6 ? "[" + s.host + "]" : s.host;
    s.authority = host_text + (u->has_port() ? ":" + s.port : "");
    s.text = scheme + "://" + s.authority + s.prefix;
    return s;
}

Client::Client(ServerURL server, std::string token) : server_(std::move(server)), token_(std::move(token)) {}

// An empty body is announced with length 0 and nothing follows the head.
util::Result<Response> Client::send(std::string_view method, const std::string& target, const std::string& body,
                                    const std::string& content_type) {
    return run(method, target, content_type, static_cast<int64_t>(body.size()), nullptr, &body, nullptr);
}

util::Result<Response> Client::stream(std::string_view method, const std::string& target,
                                      const std::string& content_type, int64_t length, const BodySource& source,
                                      const Progress& progress) {
    return run(method, target, content_type, length, &source, nullptr, &progress);
}

// The sink must be ready for a 200 answer even when from is above 0, since a server may ignore the
// Range header and send the whole file.
util::Result<Response> Client::download(const std::string& target, int64_t from, const DownloadSink& sink) {
    static const std::string kEmpty;
    return run("GET", target, "", 0, nullptr, &kEmpty, nullptr, &sink, from);
}

// Exactly where the three public calls meet: a null source, body, progress or sink means that part
// is not used.
util::Result<Response> Client::run(std::string_view method, const std::string& target, const std::string& content_type,
                                   int64_t length, const BodySource* source, const std::string* body,
                                   const Progress* progress, const DownloadSink* sink, int64_t from) {
    asio::io_context io;
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(server_.host, server_.port, ec);
    if (ec) return failure(server_, "looking up", ec);

    bhttp::request<bhttp::empty_body> head;
    head.method_string(method);
    // With prefix "/gw", the target "/api/upload" is requested as "/gw/api/upload".
    head.target(server_.prefix + target);
    head.version(11);
    head.set(bhttp::field::host, server_.authority);
    head.set(bhttp::field::user_agent, kUserAgent);
    // The connection is not used again, so the server may close it after its answer.
    head.set(bhttp::field::connection, "close");
    // A client made without a token, as for login, sends no Authorization header at all.
    if (!token_.empty()) head.set(bhttp::field::authorization, "Bearer " + token_);
    if (!content_type.empty()) head.set(bhttp::field::content_type, content_type);
    // Open-ended: from 4096 gives "bytes=4096-", everything after the first 4096 bytes.
    if (from > 0) head.set(bhttp::field::range, "bytes=" + std::to_string(from) + "-");

    // The two stream types are unrelated, so each branch makes its own and calls its own instance
    // of exchange.
    if (!server_.tls) {
        beast::tcp_stream stream(io);
        stream.expires_after(kConnectTimeout);
        stream.connect(endpoints, ec);
        if (ec) return failure(server_, "cannot reach the server at", ec);
        return exchange(stream, server_, head, length, source, body, progress, sink);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    // Sends the host name in the TLS handshake, so a server with several sites can pick the right
    // certificate. It has to be set before the handshake.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), server_.host.c_str()))
        return util::Error("tls set-up failed for " + server_.text);
    // verify_peer alone checks the certificate chain; this also requires the certificate to be
    // issued for this host.
    stream.set_verify_callback(asio::ssl::host_name_verification(server_.host));
    beast::get_lowest_layer(stream).expires_after(kConnectTimeout);
    beast::get_lowest_layer(stream).connect(endpoints, ec);
    if (ec) return failure(server_, "cannot reach the server at", ec);
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return failure(server_, "tls handshake with", ec);
    return exchange(stream, server_, head, length, source, body, progress, sink);
}

}  // namespace cli
