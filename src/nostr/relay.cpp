// The blocking side of the relay client: what callers wait on, and the NIP-01 messages the
// connection hands over on its strand.
#include "nostr/relay.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "nostr/relay_conn.h"
#include "util/runtime.h"

namespace nostr {
namespace {

bool on_io_thread() { return util::on_io_thread(); }

const char* const kIOThreadError = "relay calls must not wait on an I/O thread";

}  // namespace

// Empty lists are left out and so put no condition on the query. since and limit are tested for
// presence, not value, so a limit of 0 is still sent.
std::string filter_to_json(const Filter& f) {
    nlohmann::json j = nlohmann::json::object();
    if (!f.authors.empty()) j["authors"] = f.authors;
    if (!f.kinds.empty()) j["kinds"] = f.kinds;
    if (!f.p_tags.empty()) j["#p"] = f.p_tags;
    if (f.since) j["since"] = *f.since;
    if (f.limit) j["limit"] = *f.limit;
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- SubscriptionQueue

SubscriptionQueue::Received SubscriptionQueue::next(Deadline deadline, bool stop_at_eose) {
    // An I/O thread must not block, so there the call becomes a poll: it returns what is already
    // known, or timeout.
    if (on_io_thread()) deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
        // Queued events go out before any end status, so a closed subscription still delivers what
        // arrived earlier.
        if (!events_.empty()) {
            Received r{Status::event, std::move(events_.front())};
            events_.pop_front();
            return r;
        }
        // The queue may serve several relays and counts as closed only once every member has
        // closed. The test for members_ > 0 keeps a queue without members from looking closed
        // through 0 >= 0.
        if (members_ > 0 && closed_ >= members_) return {Status::closed, {}};
        if (stop_at_eose && members_ > 0 && eose_ + closed_ >= members_ && eose_ > 0) return {Status::eose, {}};
        if (std::chrono::steady_clock::now() >= deadline) return {Status::timeout, {}};
        // The wait has no predicate; the loop repeats all the checks after each wakeup, spurious
        // ones included.
        cv_.wait_until(lock, deadline);
    }
}

std::string SubscriptionQueue::close_reason() {
    std::lock_guard lock(mu_);
    return close_reason_;
}

void SubscriptionQueue::add_member() {
    std::lock_guard lock(mu_);
    ++members_;
}

void SubscriptionQueue::push(Event ev) {
    {
        std::lock_guard lock(mu_);
        // Room is checked before the id is recorded, so an event dropped because events_ is full
        // leaves no trace in seen_, and a copy from another relay can still be taken later.
        if (events_.size() >= kMaxQueued || seen_.size() >= kMaxSeen) return;
        // Relays sharing this queue often send the same event; insert reports false for a known id
        // and the copy is dropped.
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

void SubscriptionQueue::mark_closed(std::string reason) {
    {
        std::lock_guard lock(mu_);
        ++closed_;
        // With several members the latest reason replaces the earlier ones.
        close_reason_ = std::move(reason);
    }
    cv_.notify_all();
}

// ---- Subscription

Subscription::~Subscription() { Close(); }

// The destructor calls this too, so after an explicit Close the flag turns the second call into a
// no-op.
void Subscription::Close() {
    if (closed_) return;
    closed_ = true;
    relay_->unsubscribe(id_);
}

// ---- Relay

// The state shared by the callers and the connection's strand.
struct Relay::Impl final : detail::ConnectionListener {
    Impl(std::string u, Deadline d) : url(std::move(u)), deadline(d) {}

    void on_open() override;
    void on_message(const std::string& text) override;
    void on_end(bool opened, const std::string& reason) override;
    // Marks the connection closed with reason unless it already was; returns the
    // subscriptions it had, for the caller to close outside the lock.
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> end_locked(const std::string& reason);

    const std::string url;
    const Deadline deadline;
    std::shared_ptr<detail::Connection> conn;  // set by Open before the Relay is handed out

    mutable std::mutex mu;  // guards the members below
    std::condition_variable cv;
    enum class State { opening, open, ended } state = State::opening;
    // Separate from state because Close can set it while the connection is still opening.
    bool closed = false;  // ended, or closed by us
    std::string close_reason;
    // Keyed by event id. No entry means nobody awaits the answer, an empty optional means a caller
    // is waiting, and a value holds the relay's verdict and message.
    std::map<std::string, std::optional<std::pair<bool, std::string>>> pending_ok;
    // Whoever removes an entry must call mark_closed on its queue. Removal happens under mu, so
    // each subscription is counted as closed once, even if the relay, the caller and a lost
    // connection end it together.
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> subs;
    uint64_t next_sub = 0;
};

std::map<std::string, std::shared_ptr<SubscriptionQueue>> Relay::Impl::end_locked(const std::string& reason) {
    // The first reason stays: after our own Close, a later on_end can't overwrite it. The swap
    // leaves subs empty, so a second call returns nothing to close.
    if (!closed) {
        closed = true;
        close_reason = reason;
    }
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> out;
    out.swap(subs);
    return out;
}

void Relay::Impl::on_open() {
    {
        std::lock_guard lock(mu);
        // Only an opening connection becomes open, so a late call can't revive one that has ended.
        if (state == State::opening) state = State::open;
    }
    cv.notify_all();
}

void Relay::Impl::on_end(bool /*opened*/, const std::string& reason) {
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> ended;
    std::string why;
    {
        std::lock_guard lock(mu);
        state = State::ended;
        ended = end_locked(reason);
        why = close_reason;
    }
    cv.notify_all();
    // Runs after mu is released, because mark_closed takes the queue's own lock and the two locks
    // are kept from nesting.
    for (auto& [id, q] : ended) q->mark_closed(why);
}

void Relay::Impl::on_message(const std::string& text) {
    // With exceptions off, bad JSON yields a discarded value, which is not an array, so the next
    // line ignores the message.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array() || j.empty() || !j[0].is_string()) return;
    const std::string type = j[0].get<std::string>();
    // Returns a shared_ptr copy, so the queue stays alive after mu is released even if the
    // subscription is removed meanwhile. Unknown or ended ids give null and their messages are
    // dropped.
    auto sub_queue = [&](const nlohmann::json& id) -> std::shared_ptr<SubscriptionQueue> {
        if (!id.is_string()) return nullptr;
        std::lock_guard lock(mu);
        auto it = subs.find(id.get<std::string>());
        return it == subs.end() ? nullptr : it->second;
    };
    if (type == "EVENT" && j.size() >= 3) {
        auto q = sub_queue(j[1]);
        if (!q) return;
        auto ev = event_from_json(j[2]);
        // The signature is checked before push because the queue drops duplicates by id: a bad
        // copy let through would keep out a valid one from another relay.
        if (ev && check_signature(*ev)) q->push(std::move(*ev));
    } else if (type == "OK" && j.size() >= 3 && j[1].is_string() && j[2].is_boolean()) {
        const std::string id = j[1].get<std::string>();
        const bool accepted = j[2].get<bool>();
        std::string msg = j.size() >= 4 && j[3].is_string() ? j[3].get<std::string>() : "";
        bool awaited = false;
        {
            std::lock_guard lock(mu);
            if (auto it = pending_ok.find(id); it != pending_ok.end()) {
                it->second = std::make_pair(accepted, msg);
                awaited = true;
            }
        }
        // An answer nobody awaits, as after send_all, is logged only when it is a refusal.
        if (awaited)
            cv.notify_all();
        else if (!accepted)
            logx::logf("Relay {} refused event {}: {}", url, id, msg);
    } else if (type == "EOSE" && j.size() >= 2) {
        // The entry stays in subs, since the relay goes on sending new events after the stored
        // ones.
        if (auto q = sub_queue(j[1])) q->mark_eose();
    } else if (type == "CLOSED" && j.size() >= 2 && j[1].is_string()) {
        std::shared_ptr<SubscriptionQueue> q;
        {
            std::lock_guard lock(mu);
            auto it = subs.find(j[1].get<std::string>());
            if (it == subs.end()) return;
            q = it->second;
            // With the entry gone, a later unsubscribe returns early and sends no CLOSE for a
            // subscription the relay has already ended.
            subs.erase(it);
        }
        std::string why = "subscription closed by relay";
        if (j.size() >= 3 && j[2].is_string() && !j[2].get<std::string>().empty())
            why += ": " + j[2].get<std::string>();
        q->mark_closed(why);
    } else if (type == "NOTICE" && j.size() >= 2 && j[1].is_string()) {
        logx::logf("Relay notice from {}: {}", url, j[1].get<std::string>());
    }
}

Relay::Relay(std::string url, std::shared_ptr<Impl> impl) : url_(std::move(url)), impl_(std::move(impl)) {}

Relay::~Relay() { Close(); }

util::Result<std::shared_ptr<Relay>> Relay::open(const std::string& url, Deadline deadline, ConnectOptions options) {
    auto parsed = detail::parse_relay_url(url);
    if (!parsed) return parsed.error();
    if (!options.allow_private) {
        boost::system::error_code ec;
        auto literal = boost::asio::ip::make_address(parsed->host, ec);
        // Applies to address literals only; for a host name make_address sets ec and the test is
        // passed over. The options go on to the connection.
        if (!ec && !is_public_address(literal)) return util::Error("relay address not allowed: " + parsed->host);
    }
    auto slot = detail::ConnectionSlot::try_acquire();
    if (!slot) return util::Error("too many relay connections");
    auto impl = std::make_shared<Impl>(url, deadline);
    // The listener methods of Impl don't use conn, so a callback that runs before this assignment
    // completes does no harm. Keep it that way when adding to them.
    impl->conn = detail::Connection::Start(std::move(*parsed), deadline, options, std::move(slot), impl);
    return std::shared_ptr<Relay>(new Relay(url, std::move(impl)));
}

// Needed after open, which returns without waiting. A closed connection reports its reason even if
// it had opened before; a timeout is what remains when it is neither open nor closed.
util::Status Relay::wait_open() {
    if (on_io_thread()) return util::Error(kIOThreadError);
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, impl_->deadline, [&] { return impl_->state != Impl::State::opening || impl_->closed; });
    if (impl_->state == Impl::State::open && !impl_->closed) return util::ok();
    if (impl_->closed) return util::Error(impl_->close_reason);
    return util::Error("connection timed out");
}

util::Result<std::shared_ptr<Relay>> Relay::connect(const std::string& url, Deadline deadline, ConnectOptions options) {
    auto relay = open(url, deadline, options);
    if (!relay) return relay;
    // On failure or timeout the half-open connection is closed here, so the caller gets either an
    // open relay or an error.
    if (auto st = (*relay)->wait_open(); !st) {
        (*relay)->Close();
        return st.error();
    }
    return relay;
}

void Relay::Close() {
    impl_->conn->close();
    std::map<std::string, std::shared_ptr<SubscriptionQueue>> ended;
    {
        std::lock_guard lock(impl_->mu);
        // Callers in wait_open and wait_ok test closed, so the notify below ends their waits early
        // with this reason.
        ended = impl_->end_locked("connection closed");
    }
    impl_->cv.notify_all();
    for (auto& [id, q] : ended) q->mark_closed("connection closed");
}

bool Relay::closed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closed;
}

util::Status Relay::send_event(const Event& ev, bool await_ok) {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return util::Error(impl_->close_reason);
        // Registered before the event is sent, because on_message discards an OK that has no entry
        // and a fast relay could answer first.
        if (await_ok) impl_->pending_ok[ev.id] = std::nullopt;
    }
    impl_->conn->send("[\"EVENT\"," + event_to_json(ev) + "]");
    return util::ok();
}

util::Status Relay::wait_ok(const std::string& id, Deadline deadline) {
    std::unique_lock lock(impl_->mu);
    // On an I/O thread the wait is skipped, but an answer that has already arrived is still
    // returned.
    if (!on_io_thread()) {
        impl_->cv.wait_until(lock, deadline, [&] {
            auto it = impl_->pending_ok.find(id);
            return impl_->closed || (it != impl_->pending_ok.end() && it->second.has_value());
        });
    }
    std::optional<std::pair<bool, std::string>> answer;
    if (auto it = impl_->pending_ok.find(id); it != impl_->pending_ok.end()) {
        answer = it->second;
        // Erased whether or not an answer came, so timed-out waits don't pile up; a later OK is
        // then handled as unawaited.
        impl_->pending_ok.erase(it);
    }
    // The answer is looked at before closed, so an event accepted just before the connection
    // dropped still counts as a success.
    if (answer) {
        if (answer->first) return util::ok();
        return util::Error("relay refused event: " + answer->second);
    }
    if (on_io_thread()) return util::Error(kIOThreadError);
    if (impl_->closed) return util::Error(impl_->close_reason);
    return util::Error("timed out waiting for OK");
}

util::Status Relay::publish(const Event& ev, Deadline deadline) {
    // Checked before sending; otherwise the event would go out although the caller is told of an
    // error.
    if (on_io_thread()) return util::Error(kIOThreadError);
    if (auto st = send_event(ev, /*await_ok=*/true); !st) return st;
    return wait_ok(ev.id, deadline);
}

util::Result<std::unique_ptr<Subscription>> Relay::subscribe(const std::vector<Filter>& filters,
                                                             std::shared_ptr<SubscriptionQueue> queue) {
    if (!queue) queue = std::make_shared<SubscriptionQueue>();
    // Joins before the relay can report anything for this subscription. On a closed relay the
    // queue then gets both a member and a closing, which keeps the two counts in step.
    queue->add_member();
    std::string id;
    {
        std::unique_lock lock(impl_->mu);
        if (impl_->closed) {
            std::string why = impl_->close_reason;
            lock.unlock();
            queue->mark_closed(why);
            return util::Error(why);
        }
        id = "sub" + std::to_string(++impl_->next_sub);
        // The queue is registered before REQ is sent, so the first events find it.
        impl_->subs[id] = queue;
    }
    // All filters travel in one request, for example ["REQ","sub1",{"kinds":[1],"limit":10}].
    std::string req = "[\"REQ\"," + nlohmann::json(id).dump();
    for (const auto& f : filters) req += "," + filter_to_json(f);
    req += "]";
    impl_->conn->send(std::move(req));
    return std::make_unique<Subscription>(shared_from_this(), id, queue);
}

void Relay::unsubscribe(const std::string& id) {
    std::shared_ptr<SubscriptionQueue> q;
    bool was_open = false;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->subs.find(id);
        if (it == impl_->subs.end()) return;
        q = it->second;
        impl_->subs.erase(it);
        was_open = !impl_->closed;
    }
    q->mark_closed("subscription closed");
    if (was_open) impl_->conn->send("[\"CLOSE\"," + nlohmann::json(id).dump() + "]");
}

// ---- RelayPool

RelayPool::~RelayPool() { Close(); }

util::Result<std::shared_ptr<Relay>> RelayPool::ensure_relay(const std::string& url) {
    {
        std::lock_guard lock(mu_);
        auto it = relays_.find(url);
        if (it != relays_.end() && !it->second->closed()) return it->second;
    }
    // Opened without holding mu_, so other callers aren't held up. Two callers may thus open the
    // same url; the second look below keeps the relay stored first, and the other one is closed.
    auto relay = Relay::open(url, deadline_, options_);
    if (!relay) return relay.error();
    std::shared_ptr<Relay> stale;
    {
        std::lock_guard lock(mu_);
        // Indexing creates an empty slot for a new url, hence the null test. A slot holding a
        // closed relay is overwritten.
        auto& slot = relays_[url];
        if (slot && !slot->closed()) {
            stale = *relay;  // another caller opened it meanwhile
            relay = slot;
        } else {
            slot = *relay;
        }
    }
    if (stale) stale->Close();
    return relay;
}

// Succeeds if at least one relay takes the subscription; otherwise the last error is returned. The
// queue is handed out only after all relays were tried, so a reader can't see an early end while
// members are still joining.
util::Result<std::shared_ptr<SubscriptionQueue>> RelayPool::subscribe_many(const std::vector<std::string>& urls,
                                                                           const std::vector<Filter>& filters) {
    auto queue = std::make_shared<SubscriptionQueue>();
    std::string last_error = "no relays";
    int subscribed = 0;
    for (const auto& url : urls) {
        auto relay = ensure_relay(url);
        if (!relay) {
            last_error = relay.error().message();
            continue;
        }
        auto sub = (*relay)->subscribe(filters, queue);
        if (!sub) {
            last_error = sub.error().message();
            continue;
        }
        // Locked only for the append, because ensure_relay takes mu_ itself.
        std::lock_guard lock(mu_);
        subs_.push_back(std::move(*sub));
        ++subscribed;
    }
    if (subscribed == 0) return util::Error(last_error);
    return queue;
}

// Success means the event was handed to at least one connection, not that a relay accepted it;
// refusals only reach the log through on_message.
util::Status RelayPool::send_all(const std::vector<std::string>& urls, const Event& ev) {
    std::string last_error = "no relays";
    int sent = 0;
    for (const auto& url : urls) {
        auto relay = ensure_relay(url);
        util::Status st = relay ? (*relay)->send_event(ev, /*await_ok=*/false) : util::Status(relay.error());
        if (!st) {
            logx::logf("Failed to send event {} to relay {}: {}", ev.id, url, st.error().message());
            last_error = st.error().message();
            continue;
        }
        ++sent;
    }
    if (sent == 0) return util::Error(last_error);
    return util::ok();
}

void RelayPool::Close() {
    std::vector<std::unique_ptr<Subscription>> subs;
    std::map<std::string, std::shared_ptr<Relay>> relays;
    {
        std::lock_guard lock(mu_);
        subs.swap(subs_);
        relays.swap(relays_);
    }
    // Subscriptions go first, while their relays are open, so each can still send its CLOSE. Both
    // steps run on the swapped-out containers without mu_ held.
    subs.clear();
    for (auto& [url, relay] : relays) relay->Close();
}

}  // namespace nostr
