#include "nostr/relay.h"

#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string FilterToJSON(const Filter& f) {
    nlohmann::json j = nlohmann::json::object();
    if (!f.authors.empty()) j["authors"] = f.authors;
    if (!f.kinds.empty()) j["kinds"] = f.kinds;
    if (!f.p_tags.empty()) j["#p"] = f.p_tags;
    if (f.since) j["since"] = *f.since;
    if (f.limit) j["limit"] = *f.limit;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- SubscriptionQueue

SubscriptionQueue::Received SubscriptionQueue::Next(Deadline deadline, bool stop_at_eose) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!events_.empty()) {
            Received r{Status::event, std::move(events_.front())};
            events_.pop_front();
            return r;
        }
        if (members_ > 0 && closed_ >= members_) return {Status::closed, {}};
        if (stop_at_eose && members_ > 0 && eose_ + closed_ >= members_ && eose_ > 0)
            return {Status::eose, {}};
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty() &&
            std::chrono::steady_clock::now() >= deadline)
            return {Status::timeout, {}};
    }
}

void SubscriptionQueue::add_member() {
    std::lock_guard lock(mu_);
    ++members_;
}

void SubscriptionQueue::push(Event ev) {
    {
        std::lock_guard lock(mu_);
        if (!seen_.insert(ev.id).second) return;
        events_.push_back(std::move(ev));
    }
    cv_.notify_all();
}

void SubscriptionQueue::mark_eose() {
    {
        std::lock_guard lock(mu_);
        ++eose_;
    }
    cv_.notify_all();
}

void SubscriptionQueue::mark_closed() {
    {
        std::lock_guard lock(mu_);
        ++closed_;
    }
    cv_.notify_all();
}

// ---- Subscription

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
    if (closed_) return;
    closed_ = true;
    relay_->unsubscribe(id_);
}

// ---- connection internals

namespace {

struct ParsedURL {
    bool tls = false;
    std::string host, port, target;
};

util::Result<ParsedURL> parse_relay_url(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return util::Error("invalid relay URL " + url + ": " + u.error().message());
    ParsedURL p;
    std::string scheme(u->scheme());
    if (scheme == "wss") p.tls = true;
    else if (scheme != "ws") return util::Error("unsupported relay URL scheme " + scheme);
    p.host = std::string(u->encoded_host());
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty()) return util::Error("missing host in relay URL " + url);
    p.port = u->has_port() ? std::string(u->port()) : (p.tls ? "443" : "80");
    p.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) p.target += "?" + std::string(u->encoded_query());
    return p;
}

ssl::context& client_tls_context() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

}  // namespace

struct Relay::Impl {
    using PlainWS = websocket::stream<beast::tcp_stream>;
    using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Relay* owner;
    ParsedURL url;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::resolver resolver{ioc};
    asio::steady_timer close_timer{ioc};
    std::variant<std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws;
    std::thread thread;

    // I/O-thread state.
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = false;
    bool stopping = false;

    // Connection outcome, read by Connect under the owner's mutex.
    enum class State { connecting, open, failed } state = State::connecting;
    std::string connect_error;

    Impl(Relay* o, ParsedURL u) : owner(o), url(std::move(u)) {
        if (url.tls) ws = std::make_unique<TlsWS>(ioc, client_tls_context());
        else ws = std::make_unique<PlainWS>(ioc);
    }

    void start(Deadline deadline) {
        std::visit([&](auto& w) { asio::co_spawn(ioc, run(*w, deadline), asio::detached); }, ws);
        thread = std::thread([this] { ioc.run(); });
    }

    void set_connect_result(State s, std::string err) {
        {
            std::lock_guard lock(owner->mu_);
            state = s;
            connect_error = std::move(err);
        }
        owner->cv_.notify_all();
    }

    template <class WS>
    asio::awaitable<void> run(WS& w, Deadline deadline) {
        beast::error_code ec;
        auto tok = asio::redirect_error(asio::use_awaitable, ec);
        auto fail = [&](const char* what) {
            set_connect_result(State::failed, std::string(what) + ": " + ec.message());
        };
        auto results = co_await resolver.async_resolve(url.host, url.port, tok);
        if (ec) { fail("resolve"); co_return; }
        auto& tcp_layer = beast::get_lowest_layer(w);
        tcp_layer.expires_at(deadline);
        co_await tcp_layer.async_connect(results, tok);
        if (ec) { fail("connect"); co_return; }
        if constexpr (std::is_same_v<WS, TlsWS>) {
            auto& tls = w.next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
                ec = beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
                fail("tls");
                co_return;
            }
            tls.set_verify_callback(ssl::host_name_verification(url.host));
            co_await tls.async_handshake(ssl::stream_base::client, tok);
            if (ec) { fail("tls handshake"); co_return; }
        }
        tcp_layer.expires_never();
        auto opts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        opts.handshake_timeout = std::max<Deadline::duration>(
            std::chrono::milliseconds(1), deadline - std::chrono::steady_clock::now());
        w.set_option(opts);
        std::string host_header = url.host;
        if (url.port != (url.tls ? "443" : "80")) host_header += ":" + url.port;
        co_await w.async_handshake(host_header, url.target, tok);
        if (ec) { fail("websocket handshake"); co_return; }
        w.text(true);
        open = true;
        set_connect_result(State::open, "");
        if (!outbox.empty()) write_next(w);

        beast::flat_buffer buf;
        for (;;) {
            co_await w.async_read(buf, tok);
            if (ec) break;
            owner->on_message(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
        }
        open = false;
        close_timer.cancel();
        owner->on_closed(ec == websocket::error::closed ? "connection closed by relay" : ec.message());
    }

    template <class WS>
    void write_next(WS& w) {
        if (writing || outbox.empty() || !open) return;
        writing = true;
        w.async_write(asio::buffer(outbox.front()), [this, &w](beast::error_code ec, std::size_t) {
            writing = false;
            outbox.pop_front();
            if (ec) return;  // the read loop sees the failure and reports it
            write_next(w);
        });
    }

    void post_send(std::string text) {
        asio::post(ioc, [this, text = std::move(text)]() mutable {
            outbox.push_back(std::move(text));
            std::visit([&](auto& w) { write_next(*w); }, ws);
        });
    }

    // Ends every operation: a polite close when open, the socket cut after a second anyway.
    void stop() {
        asio::post(ioc, [this] {
            if (stopping) return;
            stopping = true;
            resolver.cancel();
            std::visit(
                [&](auto& wp) {
                    auto& w = *wp;
                    auto cut = [this, &w] {
                        beast::error_code ignored;
                        beast::get_lowest_layer(w).socket().close(ignored);
                    };
                    if (!open) {
                        cut();
                        return;
                    }
                    close_timer.expires_after(std::chrono::seconds(1));
                    close_timer.async_wait([cut](beast::error_code ec) {
                        if (!ec) cut();
                    });
                    w.async_close(websocket::close_code::normal, [](beast::error_code) {});
                },
                ws);
        });
        work.reset();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

Relay::Relay(std::string url) : url_(std::move(url)) {}

Relay::~Relay() { Close(); }

util::Result<std::shared_ptr<Relay>> Relay::Connect(const std::string& url, Deadline deadline) {
    auto parsed = parse_relay_url(url);
    if (!parsed) return parsed.error();
    std::shared_ptr<Relay> relay(new Relay(url));
    relay->impl_ = std::make_unique<Impl>(relay.get(), std::move(*parsed));
    relay->impl_->start(deadline);
    std::unique_lock lock(relay->mu_);
    bool settled = relay->cv_.wait_until(lock, deadline, [&] {
        return relay->impl_->state != Impl::State::connecting;
    });
    std::string err = !settled ? "connection timed out" : relay->impl_->connect_error;
    bool ok = settled && relay->impl_->state == Impl::State::open;
    lock.unlock();
    if (!ok) {
        relay->Close();
        return util::Error(err);
    }
    return relay;
}

void Relay::Close() {
    if (!impl_) return;
    impl_->stop();
    std::lock_guard lock(mu_);
    if (!closed_) {
        closed_ = true;
        close_reason_ = "connection closed";
    }
    cv_.notify_all();
}

bool Relay::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

util::Status Relay::send(std::string text) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return util::Error(close_reason_);
    }
    impl_->post_send(std::move(text));
    return util::OK();
}

util::Status Relay::Publish(const Event& ev, Deadline deadline) {
    {
        std::lock_guard lock(mu_);
        pending_ok_[ev.id] = std::nullopt;
    }
    if (auto st = send("[\"EVENT\"," + EventToJSON(ev) + "]"); !st) {
        std::lock_guard lock(mu_);
        pending_ok_.erase(ev.id);
        return st;
    }
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || pending_ok_[ev.id].has_value(); });
    auto answer = pending_ok_[ev.id];
    pending_ok_.erase(ev.id);
    if (answer) {
        if (answer->first) return util::OK();
        return util::Error("relay refused event: " + answer->second);
    }
    if (closed_) return util::Error(close_reason_);
    return util::Error("timed out waiting for OK");
}

util::Result<std::unique_ptr<Subscription>> Relay::Subscribe(
    const std::vector<Filter>& filters, std::shared_ptr<SubscriptionQueue> queue) {
    if (!queue) queue = std::make_shared<SubscriptionQueue>();
    queue->add_member();
    std::string id;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            queue->mark_closed();
            return util::Error(close_reason_);
        }
        id = "sub" + std::to_string(++next_sub_);
        subs_[id] = queue;
    }
    std::string req = "[\"REQ\"," + nlohmann::json(id).dump();
    for (const auto& f : filters) req += "," + FilterToJSON(f);
    req += "]";
    if (auto st = send(std::move(req)); !st) {
        unsubscribe(id);
        return st.error();
    }
    return std::make_unique<Subscription>(shared_from_this(), id, queue);
}

void Relay::unsubscribe(const std::string& id) {
    std::shared_ptr<SubscriptionQueue> q;
    bool was_open = false;
    {
        std::lock_guard lock(mu_);
        auto it = subs_.find(id);
        if (it == subs_.end()) return;
        q = it->second;
        subs_.erase(it);
        was_open = !closed_;
    }
    q->mark_closed();
    if (was_open) (void)send("[\"CLOSE\"," + nlohmann::json(id).dump() + "]");
}

void Relay::on_message(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array() || j.empty() || !j[0].is_string()) return;
    const std::string type = j[0].get<std::string>();
    auto sub_queue = [&](const nlohmann::json& id) -> std::shared_ptr<SubscriptionQueue> {
        if (!id.is_string()) return nullptr;
        std::lock_guard lock(mu_);
        auto it = subs_.find(id.get<std::string>());
        return it == subs_.end() ? nullptr : it->second;
    };
    if (type == "EVENT" && j.size() >= 3) {
        auto q = sub_queue(j[1]);
        if (!q) return;
        auto ev = EventFromJSON(j[2]);
        if (ev && CheckSignature(*ev)) q->push(std::move(*ev));
    } else if (type == "OK" && j.size() >= 3 && j[1].is_string() && j[2].is_boolean()) {
        {
            std::lock_guard lock(mu_);
            auto it = pending_ok_.find(j[1].get<std::string>());
            if (it == pending_ok_.end()) return;
            std::string msg = j.size() >= 4 && j[3].is_string() ? j[3].get<std::string>() : "";
            it->second = std::make_pair(j[2].get<bool>(), msg);
        }
        cv_.notify_all();
    } else if (type == "EOSE" && j.size() >= 2) {
        if (auto q = sub_queue(j[1])) q->mark_eose();
    } else if (type == "CLOSED" && j.size() >= 2) {
        std::shared_ptr<SubscriptionQueue> q;
        {
            std::lock_guard lock(mu_);
            if (!j[1].is_string()) return;
            auto it = subs_.find(j[1].get<std::string>());
            if (it == subs_.end()) return;
            q = it->second;
            subs_.erase(it);
        }
        q->mark_closed();
    } else if (type == "NOTICE" && j.size() >= 2 && j[1].is_string()) {
        logx::logf("Relay notice from {}: {}", url_, j[1].get<std::string>());
    }
}

void Relay::on_closed(const std::string& reason) {
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> subs;
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            closed_ = true;
            close_reason_ = reason;
        }
        subs.swap(subs_);
    }
    cv_.notify_all();
    for (auto& [id, q] : subs) q->mark_closed();
}

// ---- RelayPool

RelayPool::~RelayPool() { Close(); }

util::Result<std::shared_ptr<Relay>> RelayPool::EnsureRelay(const std::string& url) {
    {
        std::lock_guard lock(mu_);
        auto it = relays_.find(url);
        if (it != relays_.end() && !it->second->closed()) return it->second;
    }
    auto relay = Relay::Connect(url, deadline_);
    if (!relay) return relay.error();
    std::lock_guard lock(mu_);
    relays_[url] = *relay;
    return *relay;
}

util::Result<std::shared_ptr<SubscriptionQueue>> RelayPool::SubscribeMany(
    const std::vector<std::string>& urls, const std::vector<Filter>& filters) {
    auto queue = std::make_shared<SubscriptionQueue>();
    std::string last_error = "no relays";
    int subscribed = 0;
    for (const auto& url : urls) {
        auto relay = EnsureRelay(url);
        if (!relay) {
            last_error = relay.error().message();
            continue;
        }
        auto sub = (*relay)->Subscribe(filters, queue);
        if (!sub) {
            last_error = sub.error().message();
            continue;
        }
        std::lock_guard lock(mu_);
        subs_.push_back(std::move(*sub));
        ++subscribed;
    }
    if (subscribed == 0) return util::Error(last_error);
    return queue;
}

void RelayPool::Close() {
    std::vector<std::unique_ptr<Subscription>> subs;
    std::map<std::string, std::shared_ptr<Relay>> relays;
    {
        std::lock_guard lock(mu_);
        subs.swap(subs_);
        relays.swap(relays_);
    }
    subs.clear();
    for (auto& [url, relay] : relays) relay->Close();
}

}  // namespace nostr
