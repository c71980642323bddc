#include "http/server_conn.h"

#include <array>
#include <charconv>
#include <ctime>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/server_ws.h"
#include "log/log.h"

namespace http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string format_remote(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

const std::string& http_date() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        text = buf;
        last = now;
    }
    return text;
}

bool body_allowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string sniff(std::string_view data) {
    auto lower_starts = [&](std::string_view p) {
        std::size_t i = 0;
        while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
        if (data.size() - i < p.size()) return false;
        for (std::size_t k = 0; k < p.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(data[i + k])) != p[k]) return false;
        return true;
    };
    if (lower_starts("<!doctype html") || lower_starts("<html") || lower_starts("<head") ||
        lower_starts("<body"))
        return "text/html; charset=utf-8";
    for (unsigned char ch : data.substr(0, 512))
        if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != 0x0c && ch != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

class ConnBody final : public BodyReader {
public:
    explicit ConnBody(Conn& c) : c_(c) {}

    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        auto& p = *c_.parser;
        if (p.is_done() || n == 0) return std::size_t{0};
        if (c_.body_failed) return util::Error("http: invalid Read on closed Body");
        if (!c_.continue_sent) {
            c_.continue_sent = true;
            auto expect = p.get()[bhttp::field::expect];
            if (iequals(expect, "100-continue") && p.get().version() >= 11) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                boost::system::error_code ec;
                asio::write(c_.socket, asio::buffer(cont.data(), cont.size()), ec);
                if (ec) return fail(ec);
            }
        }
        for (;;) {
            p.get().body().data = buf;
            p.get().body().size = n;
            p.get().body().more = true;
            boost::system::error_code ec;
            bhttp::read_some(c_.socket, c_.buffer, p, ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            std::size_t got = n - p.get().body().size;
            if (ec) return fail(ec);
            if (got > 0 || p.is_done()) return got;
        }
    }

private:
    util::Result<std::size_t> fail(const boost::system::error_code& ec) {
        c_.body_failed = true;
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == asio::error::eof)
            return util::Error("unexpected EOF");
        return util::Error(ec.message());
    }
    Conn& c_;
};

class ConnWriter final : public ResponseWriter {
public:
    ConnWriter(Conn& c, Request& req) : c_(c), req_(req), head_(req.method == "HEAD") {}

    Headers& header() override { return headers_; }
    int status() const override { return status_; }
    bool header_written() const override { return status_ != 0; }

    void write_header(int status) override {
        if (status_ != 0) return;
        status_ = status;
        auto cl = headers_.get("Content-Length");
        if (!cl.empty()) {
            int64_t v = -1;
            auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
            if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) declared_ = v;
            else headers_.del("Content-Length");
        }
    }

    bool write(std::string_view data) override {
        if (status_ == 0) write_header(200);
        if (failed_) return false;
        if (!body_allowed(status_)) return true;
        written_ += static_cast<int64_t>(data.size());
        if (head_) return true;
        if (declared_ >= 0 && written_ > declared_) {
            failed_ = true;  // more than the declared length: the response would be corrupt
            return false;
        }
        if (!committed_ && buf_.size() + data.size() <= kBuffer) {
            if (buf_.empty()) first_ = std::string(data.substr(0, 512));
            buf_.append(data);
            return true;
        }
        if (!committed_ && buf_.empty()) first_ = std::string(data.substr(0, 512));
        return send(data, false);
    }

    bool flush() override {
        if (status_ == 0) write_header(200);
        if (failed_) return false;
        return send({}, false);
    }

    bool send_file(int fd, int64_t offset, int64_t length) override {
        if (status_ == 0) write_header(200);
        if (failed_) return false;
        // Zero-copy only where the bytes go out as they are: a declared length, no chunk
        // framing, a body that is sent at all.
        if (declared_ < 0 || head_ || !body_allowed(status_) || chunked_)
            return ResponseWriter::send_file(fd, offset, length);
        written_ += length;
        if (written_ > declared_) {
            failed_ = true;
            return false;
        }
        if (!send({}, false)) return false;
        const int sock = c_.socket.native_handle();
        off_t off = static_cast<off_t>(offset);
        while (length > 0) {
            ssize_t n = ::sendfile(sock, fd, &off, static_cast<std::size_t>(std::min<int64_t>(length, 1 << 30)));
            if (n > 0) {
                length -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{sock, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
                if (p.revents & (POLLERR | POLLHUP)) break;
                continue;
            }
            break;  // n == 0: the file ended early; or a real error
        }
        if (length > 0) failed_ = true;
        return length == 0;
    }

    util::Result<std::shared_ptr<WebSocket>> upgrade_websocket(Request& req) override {
        if (status_ != 0) return util::Error("websocket: response already written");
        auto ws = accept_websocket(c_, req, headers_);
        if (ws) {
            status_ = 101;
            committed_ = true;
        }
        return ws;
    }

    // Ends the response; false when the connection cannot be reused.
    bool finish() {
        if (c_.hijacked) return false;
        if (status_ == 0) write_header(200);
        if (failed_) return false;
        if (!send({}, true)) return false;
        if (chunked_) {
            static constexpr std::string_view end = "0\r\n\r\n";
            if (!raw_write(end, {})) return false;
        }
        if (declared_ >= 0 && !head_ && written_ < declared_ && body_allowed(status_)) return false;
        return !close_after_;
    }

    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;

    bool send(std::string_view extra, bool final) {
        std::string head;
        if (!committed_) {
            committed_ = true;
            head = header_block(final);
        }
        std::string_view body = buf_;
        if (head_ || !body_allowed(status_)) body = {}, extra = {};
        bool ok;
        if (chunked_ && (body.size() + extra.size()) > 0) {
            char line[32];
            auto r = std::to_chars(line, line + sizeof line, body.size() + extra.size(), 16);
            std::string size_line(line, r.ptr);
            size_line += "\r\n";
            ok = raw_write(head + size_line, body, extra, "\r\n");
        } else {
            ok = raw_write(head, body, extra);
        }
        buf_.clear();
        return ok;
    }

    bool raw_write(std::string_view a, std::string_view b, std::string_view c = {},
                   std::string_view d = {}) {
        std::array<asio::const_buffer, 4> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                               asio::buffer(c.data(), c.size()), asio::buffer(d.data(), d.size())};
        boost::system::error_code ec;
        asio::write(c_.socket, bufs, ec);
        if (ec) failed_ = true;
        return !ec;
    }

    std::string header_block(bool final) {
        const bool allowed = body_allowed(status_);
        if (allowed && declared_ < 0) {
            if (final) {
                if (!head_ || written_ > 0) headers_.set("Content-Length", std::to_string(written_));
            } else if (req_.version >= 11) {
                chunked_ = true;
                headers_.set("Transfer-Encoding", "chunked");
            } else {
                close_after_ = true;
            }
        }
        if (!allowed) {
            headers_.del("Content-Length");
            headers_.del("Transfer-Encoding");
        }
        if (allowed && !headers_.has("Content-Type") && written_ > 0 && !head_)
            headers_.set("Content-Type", sniff(first_));
        if (iequals(headers_.get("Connection"), "close")) close_after_ = true;
        if (!req_keep_alive()) close_after_ = true;

        std::string out;
        out.reserve(256);
        out += "HTTP/1.1 ";
        out += std::to_string(status_);
        out += ' ';
        out += status_text(status_);
        out += "\r\n";
        for (const auto& [k, v] : headers_.fields()) {
            if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
                continue;  // never let a value split the header block
            out += k;
            out += ": ";
            out += v;
            out += "\r\n";
        }
        if (!headers_.has("Date")) {
            out += "Date: ";
            out += http_date();
            out += "\r\n";
        }
        if (close_after_ && !headers_.has("Connection")) out += "Connection: close\r\n";
        else if (!close_after_ && req_.version < 11) out += "Connection: keep-alive\r\n";
        out += "\r\n";
        return out;
    }

    bool req_keep_alive() const { return c_.parser->get().keep_alive(); }

    Conn& c_;
    Request& req_;
    Headers headers_;
    int status_ = 0;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    bool head_;
    bool committed_ = false;
    bool chunked_ = false;
    bool close_after_ = false;
    bool failed_ = false;
    std::string buf_;
    std::string first_;
};

bool fill_request(Conn& c, Request& req) {
    auto& msg = c.parser->get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view t = req.target;
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
    auto decoded = unescape(raw_path, false);
    if (!decoded || (raw_path.empty() && req.method != "OPTIONS")) return false;
    if (raw_path.empty()) decoded = "*";
    req.path = std::move(*decoded);
    if (req.path != raw_path) req.raw_path = std::string(raw_path);
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(msg[bhttp::field::host]);
    req.remote_addr = c.remote;
    if (msg.chunked()) req.content_length = -1;
    else if (auto len = c.parser->content_length()) req.content_length = static_cast<int64_t>(*len);
    else req.content_length = 0;
    return true;
}

}  // namespace

Conn::Conn(tcp::socket s, std::shared_ptr<ConnOwner> o) : socket(std::move(s)), owner(std::move(o)) {
    remote = format_remote(socket);
    // Beast sizes each socket read by the buffer's free capacity: without room, a body is
    // read 512 bytes per system call.
    buffer.reserve(64 * 1024);
}

void Conn::shutdown_now(std::vector<std::shared_ptr<void>>& keep) {
    if (hijacked) {
        if (auto ws = ws_owner.lock()) {
            ws->shutdown_now();
            keep.push_back(std::move(ws));
        }
        return;
    }
    ::shutdown(socket.native_handle(), SHUT_RDWR);
}

bool Conn::serve_one() {
    continue_sent = false;
    body_failed = false;
    Request req;
    if (!fill_request(*this, req)) {
        static constexpr std::string_view reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request";
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(reply.data(), reply.size()), ec);
        return false;
    }
    req.body = std::make_shared<ConnBody>(*this);
    ConnWriter w(*this, req);
    try {
        owner->handler_fn()(w, req);
    } catch (const std::exception& e) {
        logx::logf("http: panic serving {}: {}", remote, e.what());
        if (!w.header_written()) plain_error(w, "Internal Server Error", 500);
        w.finish();
        return false;
    }
    if (hijacked) return false;
    bool keep = w.finish();
    if (!keep || body_failed) return false;
    if (!parser->is_done()) {
        // Drain a small unread remainder so the connection can be reused; otherwise close.
        char sink[16 * 1024];
        std::size_t drained = 0;
        ConnBody rest(*this);
        while (!parser->is_done() && drained < 256 * 1024) {
            auto n = rest.read(sink, sizeof sink);
            if (!n || *n == 0) return false;
            drained += *n;
        }
        if (!parser->is_done()) return false;
    }
    return !owner->is_closed();
}

}  // namespace http::detail
