#include "http/server_conn.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "http/server_ws.h"
#include "http/socket_io.h"
#include "log/log.h"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Bytes a stream without a known length or a file that cannot go out zero-copy passes
// through per step; the most a connection holds of a response body it did not buffer itself.
constexpr std::size_t kSlice = 256 * 1024;
// The most of an unread request body read and dropped to keep a connection for another request.
constexpr std::size_t kMaxDrain = 256 * 1024;
// The most one socket read takes. Reads land in the loop thread's scratch space and only what
// arrived is copied into the connection's buffer.
constexpr std::size_t kReadScratch = 64 * 1024;
// Read buffer a connection keeps while it waits, when it holds little of it.
constexpr std::size_t kKeptBuffer = 4 * 1024;
// Response head buffer a connection keeps for its next response.
constexpr std::size_t kKeptHead = 2 * 1024;

// Counts an operation that waits on the client while it is in scope.
struct Waiting {
    explicit Waiting(int& n) : n_(n) { ++n_; }
    ~Waiting() { --n_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    int& n_;
};

// Not inlined: the address must be that of the thread running the caller now, which a
// coroutine resumed elsewhere could otherwise keep from before it suspended.
[[gnu::noinline]] char* read_scratch() {
    thread_local std::unique_ptr<char[]> scratch;
    if (!scratch) scratch = std::make_unique<char[]>(kReadScratch);
    return scratch.get();
}

// Reads length bytes of fd from offset; false when the file ends early or cannot be read.
bool read_whole(int fd, char* out, std::size_t length, int64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address and is turned back into
// plain IPv4. Real IPv6 addresses get brackets, so that the port's colon stands apart. The result
// is empty when the peer address can no longer be read.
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

// Formats the date again only when the second has changed. The text belongs to the thread, and a
// coroutine may resume on another one, so copy it before any co_await.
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
    if (lower_starts("<!doctype html") || lower_starts("<html") || lower_starts("<head") || lower_starts("<body"))
        return "text/html; charset=utf-8";
    for (unsigned char ch : data.substr(0, 512))
        if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != 0x0c && ch != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c) t[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) t[c] = false;
    return t;
}();

bool token_char(unsigned char c) { return kTokenChars[c]; }

// Control characters other than tab never reach the wire: a value could otherwise end the
// header block early or be read differently by the client and a proxy.
void append_value(std::string& out, std::string_view v) {
    // "a\r\nb" goes out as "ab".
    for (unsigned char c : v)
        if ((c >= 0x20 && c != 0x7f) || c == '\t') out += static_cast<char>(c);
}

class ConnBody final : public Body {
public:
    explicit ConnBody(Conn& c) : c_(c) {}

    Task<util::Result<std::size_t>> read(char* buf, std::size_t n) override {
        auto& p = *c_.parser;
        if (p.is_done() || n == 0) co_return std::size_t{0};
        if (c_.body_failed) co_return util::Error("request body read after it failed");
        if (auto st = co_await send_continue(); !st) co_return st.error();
        p.get().body().data = buf;
        p.get().body().size = n;
        p.get().body().more = true;
        for (;;) {
            if (c_.buffer.size() > 0) {
                boost::system::error_code ec;
                const std::size_t used = c_.put(ec);
                std::size_t got = n - p.get().body().size;
                if (ec == bhttp::error::need_buffer) co_return got;
                if (ec && ec != bhttp::error::need_more) co_return fail(ec);
                if (!ec && (got > 0 || p.is_done())) co_return got;
                if (!ec && used > 0) continue;
            } else if (p.is_done()) {
                co_return std::size_t{0};
            }
            c_.expires_after(c_.owner->limits().body_timeout);
            if (auto ec = co_await c_.read_more(); ec) co_return fail(ec);
        }
    }

    // Waits for body bytes before out grows, and takes no more than have arrived.
    Task<util::Result<std::size_t>> read_into(std::string& out, std::size_t max) override {
        auto& p = *c_.parser;
        if (p.is_done() || max == 0) co_return std::size_t{0};
        if (c_.body_failed) co_return util::Error("request body read after it failed");
        if (auto st = co_await send_continue(); !st) co_return st.error();
        if (c_.buffer.size() == 0) {
            c_.expires_after(c_.owner->limits().body_timeout);
            if (auto ec = co_await c_.read_more(); ec) co_return fail(ec);
        }
        const std::size_t old = out.size();
        const std::size_t want = std::min(max, c_.buffer.size());
        out.resize(old + want);
        auto n = co_await read(out.data() + old, want);
        out.resize(old + (n ? *n : 0));
        co_return n;
    }

private:
    // The interim answer a client that asked for one waits for before it sends the body.
    Task<util::Status> send_continue() {
        if (c_.continue_sent) co_return util::ok();
        c_.continue_sent = true;
        auto& msg = c_.parser->get();
        if (!iequals(msg[bhttp::field::expect], "100-continue") || msg.version() < 11) co_return util::ok();
        static constexpr std::string_view kCont = "HTTP/1.1 100 Continue\r\n\r\n";
        c_.expires_after(c_.owner->limits().send_timeout);
        const Conn::Pieces pieces{asio::buffer(kCont.data(), kCont.size())};
        const auto ec = co_await c_.write(pieces);
        if (ec) co_return fail(ec);
        co_return util::ok();
    }

    util::Error fail(const boost::system::error_code& ec) {
        c_.body_failed = true;
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof)
            return util::Error("request body ended early");
        if (ec == beast::error::timeout) return util::Error("request body read timed out");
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
            if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0)
                declared_ = v;
            else
                headers_.del("Content-Length");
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
        buf_.append(data);
        return true;
    }

    // Sends what is buffered before the total is known, so without a declared length the header
    // block must choose chunks or closing.
    Task<bool> flush() override {
        if (status_ == 0) write_header(200);
        if (failed_) co_return false;
        co_return co_await send({}, false);
    }

    Task<bool> send_file(int fd, int64_t offset, int64_t length) override {
        if (status_ == 0) write_header(200);
        if (failed_) co_return false;
        // Zero-copy only where the bytes go out as they are: a declared length, no chunk
        // framing, a body that is sent at all.
        if (declared_ < 0 || head_ || !body_allowed(status_) || chunked_)
            co_return co_await ResponseWriter::send_file(fd, offset, length);
        written_ += length;
        if (written_ > declared_) {
            failed_ = true;
            co_return false;
        }
        if (!committed_ && buf_.empty() && length <= static_cast<int64_t>(kReadScratch)) {
            char* scratch = read_scratch();
            if (read_whole(fd, scratch, static_cast<std::size_t>(length), offset))
                co_return co_await send_with_head(std::string_view(scratch, static_cast<std::size_t>(length)));
        }
        if (!co_await send({}, false)) co_return false;
        // The client is slow: wait for room without holding the thread, up to the deadline.
        // Named, not a temporary of the co_await: GCC 12 would destroy it twice.
        std::function<Task<bool>()> wait_writable = [this]() -> Task<bool> {
            c_.expires_after(c_.owner->limits().send_timeout);
            co_return !(co_await c_.wait_writable());
        };
        const bool all = co_await send_file_all(c_.socket.native_handle(), fd, offset, length, wait_writable);
        if (!all) failed_ = true;
        co_return all;
    }

    Task<util::Result<std::shared_ptr<WebSocket>>> upgrade_websocket(Request& req) override {
        if (status_ != 0) co_return util::Error("websocket: response already written");
        auto ws = co_await accept_websocket(c_, req, headers_);
        if (c_.upgraded) {
            // The handshake answered (or the connection is lost to HTTP either way).
            status_ = 101;
            committed_ = true;
            headers_ = Headers{};  // sent with the 101; a long-lived socket need not keep them
            std::string().swap(c_.head_buf);
        }
        co_return ws;
    }

    // Ends the response; false when the connection cannot be reused.
    Task<bool> finish() {
        if (c_.upgraded) co_return false;
        if (status_ == 0) write_header(200);
        if (failed_) co_return false;
        if (!co_await send({}, true)) co_return false;
        if (chunked_) {
            static constexpr std::string_view kEnd = "0\r\n\r\n";
            if (!co_await raw_write(kEnd, {})) co_return false;
        }
        if (declared_ >= 0 && !head_ && written_ < declared_ && body_allowed(status_)) co_return false;
        co_return !close_after_;
    }

private:
    Task<bool> send(std::string_view extra, bool final) {
        std::string& head = c_.head_buf;
        head.clear();
        if (!committed_) {
            committed_ = true;
            header_block(final, head);
        }
        std::string_view body = buf_;
        if (head_ || !body_allowed(status_)) body = {}, extra = {};
        bool ok;
        if (chunked_ && (body.size() + extra.size()) > 0) {
            char line[32];
            auto r = std::to_chars(line, line + sizeof line, body.size() + extra.size(), 16);
            head.append(line, r.ptr);
            head += "\r\n";
            ok = co_await raw_write(head, body, extra, "\r\n");
        } else if (head.empty() && body.empty() && extra.empty()) {
            ok = true;
        } else {
            ok = co_await raw_write(head, body, extra);
        }
        buf_.clear();
        if (buf_.capacity() > kSlice) buf_.shrink_to_fit();
        head.clear();
        if (head.capacity() > kKeptHead) head.shrink_to_fit();
        co_return ok;
    }

    // The head and a body held in the loop's scratch space in one write. The scratch space is
    // only good until the connection first waits, so what the socket does not take at once is
    // copied before it is sent as usual.
    Task<bool> send_with_head(std::string_view body) {
        std::string& head = c_.head_buf;
        head.clear();
        committed_ = true;
        header_block(false, head);
        iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n;
        do {
            n = ::sendmsg(c_.socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed_ = true;
            co_return false;
        }
        const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
        std::string rest;
        if (sent < head.size()) {
            rest.reserve(head.size() - sent + body.size());
            rest.append(head, sent);
            rest.append(body);
        } else {
            rest.assign(body.substr(sent - head.size()));
        }
        head.clear();
        if (head.capacity() > kKeptHead) head.shrink_to_fit();
        if (rest.empty()) co_return true;
        co_return co_await raw_write(rest, {});
    }

    Task<bool> raw_write(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
        c_.expires_after(c_.owner->limits().send_timeout);
        const Conn::Pieces pieces{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                  asio::buffer(c.data(), c.size()), asio::buffer(d.data(), d.size())};
        const auto ec = co_await c_.write(pieces);
        if (ec) failed_ = true;
        co_return !ec;
    }

    void header_block(bool final, std::string& out) {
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
            headers_.set("Content-Type", sniff(std::string_view(buf_).substr(0, 512)));
        if (iequals(headers_.get("Connection"), "close")) close_after_ = true;
        if (!c_.parser->get().keep_alive() || c_.owner->is_closed()) close_after_ = true;

        char code[16];
        const auto code_end = std::to_chars(code, code + sizeof code, status_).ptr;
        out += "HTTP/1.1 ";
        out.append(code, code_end);
        out += ' ';
        out += status_text(status_);
        out += "\r\n";
        for (const auto& used : headers_.blocks()) {
            if (used.dropped == 0) {
                out += used.block->text();
                continue;
            }
            const auto& entries = used.block->entries();
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (!(used.dropped & (uint32_t{1} << i)))
                    out.append(used.block->text(), entries[i].begin, entries[i].end - entries[i].begin);
        }
        for (const auto& [k, v] : headers_.fields()) {
            if (k.empty() ||
                !std::all_of(k.begin(), k.end(), [](char ch) { return token_char(static_cast<unsigned char>(ch)); }))
                continue;
            out += k;
            out += ": ";
            append_value(out, v);
            out += "\r\n";
        }
        if (!headers_.has("Date")) {
            out += "Date: ";
            out += http_date();
            out += "\r\n";
        }
        if (close_after_ && !headers_.has("Connection"))
            out += "Connection: close\r\n";
        else if (!close_after_ && req_.version < 11)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
    }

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
    std::string buf_;  // before the head is sent, everything written so far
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
    // HTTP/1.1 requires Host; without it a request's authority is unknown.
    if (req.version >= 11 && msg.find(bhttp::field::host) == msg.end()) return false;
    req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(msg[bhttp::field::host]);
    req.remote_addr = c.remote;
    if (msg.chunked())
        req.content_length = -1;
    else if (auto len = c.parser->content_length())
        req.content_length = static_cast<int64_t>(*len);
    else
        req.content_length = 0;
    return true;
}

// These fixed replies carry no length. Closing the connection ends their body, so a caller must
// not go on to another request after sending one.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";

}  // namespace

Conn::Conn(tcp::socket s, std::shared_ptr<ConnOwner> o)
    : socket(std::move(s)), owner(std::move(o)), timer_(socket.get_executor()) {
    remote = format_remote(socket);
    // Reads are tried at once and waited for only when nothing is there.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

void Conn::shutdown_now() {
    // On the connection's executor: a WebSocket's closing handshake may be closing the socket
    // there at this moment.
    asio::post(socket.get_executor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->socket.is_open()) return;
        boost::system::error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
}

void Conn::expires_after(std::chrono::milliseconds d) {
    expired_ = false;
    deadline_ = Clock::now() + d;
    // A later deadline waits for the armed timer to fire and move itself.
    if (!armed_ || deadline_ < armed_at_) arm(deadline_);
}

void Conn::expires_never() {
    expired_ = false;
    deadline_ = Clock::time_point::max();
}

void Conn::arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), g = ++generation_](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer(g);
    });
}

void Conn::on_timer(unsigned generation) {
    if (generation != generation_) return;
    armed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
        arm(deadline_);
        return;
    }
    deadline_ = Clock::time_point::max();
    // Only a wait on the client is cut; a handler still working sets the next deadline when
    // it reads or writes again.
    if (waiting_ == 0) return;
    // A client past a deadline is cut: what is pending ends, and nothing more is sent.
    expired_ = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
}

boost::system::error_code Conn::timed_out_or(boost::system::error_code ec) const {
    if (expired_) return beast::error::timeout;
    return ec;
}

asio::awaitable<boost::system::error_code> Conn::read_more() {
    for (;;) {
        char* scratch = read_scratch();
        const ssize_t n = ::recv(socket.native_handle(), scratch, kReadScratch, 0);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            std::memcpy(buffer.prepare(got).data(), scratch, got);
            buffer.commit(got);
            co_return boost::system::error_code{};
        }
        if (n == 0) {
            // The client ended its side: before anything of a message is "end of stream", inside
            // one a truncated message.
            co_return (parser && parser->got_some()) ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return boost::system::error_code(errno, asio::error::get_system_category());
        if (buffer.capacity() > kKeptBuffer && buffer.size() * 4 < buffer.capacity()) buffer.shrink_to_fit();
        Waiting on_client(waiting_);
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (expired_) co_return beast::error::timeout;
        if (ec) co_return ec;
    }
}

asio::awaitable<boost::system::error_code> Conn::wait_writable() {
    Waiting on_client(waiting_);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
    co_return timed_out_or(ec);
}

asio::awaitable<boost::system::error_code> Conn::write(const Pieces& bufs) {
    Waiting on_client(waiting_);
    auto [ec, n] = co_await asio::async_write(socket, bufs, kUseTuple);
    (void)n;
    co_return timed_out_or(ec);
}

asio::awaitable<void> Conn::write_raw(std::string_view reply) {
    expires_after(owner->limits().send_timeout);
    const Pieces pieces{asio::buffer(reply.data(), reply.size())};
    (void)co_await write(pieces);
}

asio::awaitable<bool> Conn::read_head() {
    const auto& limits = owner->limits();
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser->body_limit(boost::none);
    // Between requests the connection may idle; once a byte arrives the head has its own,
    // shorter deadline, unless the whole head came with it. An idle connection holds no read
    // buffer: it costs its socket and this coroutine, a few KiB, however many there are.
    bool head_timed = buffer.size() > 0;
    if (head_timed)
        expires_after(limits.header_timeout);
    else
        expires_after(first_request_ ? limits.header_timeout : limits.idle_timeout);
    first_request_ = false;
    std::size_t taken = 0;  // bytes of this head the parser has taken
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            taken += put(ec);
            if (!ec && parser->is_header_done()) break;
            if (ec && ec != bhttp::error::need_more) break;
            ec = {};
            // The limit is on the whole head, however it is cut into fields.
            if (taken + buffer.size() > limits.max_header_bytes) {
                ec = bhttp::error::header_limit;
                break;
            }
            if (!head_timed) {
                head_timed = true;
                expires_after(limits.header_timeout);
            }
        }
        if ((ec = co_await read_more())) break;
    }
    if (!ec) {
        const auto& msg = parser->get();
        const auto fields = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
        if (taken > limits.max_header_bytes || fields > limits.max_header_fields) ec = bhttp::error::header_limit;
    }
    if (!ec) co_return true;
    if (ec == bhttp::error::header_limit) {
        co_await write_raw(kHeaderTooLarge);
    } else if (ec.category() == boost::system::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_raw(kBadRequest);
    }
    co_return false;
}

// Feeds buffered bytes to the parser and removes what it took, so nothing is parsed twice. Head
// and body reading both go through here.
std::size_t Conn::put(boost::system::error_code& ec) {
    std::size_t used = 0;
    try {
        used = parser->put(buffer.data(), ec);
    } catch (const std::length_error&) {
        // A field too large for the field storage (a trailer is not under the head's limit).
        ec = bhttp::error::header_limit;
    }
    buffer.consume(used);
    return used;
}

asio::awaitable<bool> Conn::drain() {
    // Drain a small unread remainder so the connection can be reused; otherwise close.
    std::string sink;
    std::size_t drained = 0;
    ConnBody rest(*this);
    while (!parser->is_done() && drained < kMaxDrain) {
        auto n = co_await rest.read_into(sink, 16 * 1024);
        if (!n || *n == 0) co_return false;
        drained += *n;
        sink.clear();
    }
    co_return parser->is_done();
}

asio::awaitable<bool> Conn::serve_one() {
    continue_sent = false;
    body_failed = false;
    Request req;
    if (!fill_request(*this, req)) {
        co_await write_raw(kBadRequest);
        co_return false;
    }
    if (!body) body = std::make_shared<ConnBody>(*this);
    req.body = body;
    ConnWriter w(*this, req);
    bool crashed = false;
    try {
        co_await owner->handler_fn()(w, req);
    } catch (const std::exception& e) {
        logx::logf("handler failed serving {}: {}", remote, e.what());
        crashed = true;
    }
    if (upgraded) co_return false;
    if (crashed) {
        if (!w.header_written()) plain_error(w, "Internal Server Error", 500);
        co_await w.finish();
        co_return false;
    }
    bool keep = co_await w.finish();
    if (!keep || body_failed) co_return false;
    if (!parser->is_done() && !co_await drain()) co_return false;
    co_return !owner->is_closed();
}

asio::awaitable<void> Conn::run() {
    auto self = shared_from_this();
    for (;;) {
        if (!co_await read_head()) break;
        if (!co_await serve_one()) break;
    }
    // A detached WebSocket holds the connection from here and ends it itself.
    if (!detached) end();
}

void Conn::end() {
    owner->remove(this);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer_.cancel();
}

}  // namespace http::detail
