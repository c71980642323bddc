/*
 * Serves one peer of the seed with three coroutines on one strand: run reads and dispatches
 * messages, writer sends, and watchdog cuts the connection when a deadline passes. The message
 * handlers do not touch the socket's write side; they fill control_ or requests_ and cancel wake_,
 * and writer empties control_ before it takes the next request. The handshake writes for itself,
 * so writer must start only after it succeeds. closed_ ends all three loops, and close() cancels
 * the timers so that sleeping coroutines notice it. Sessions share one Shared, whose mutex and
 * atomics cover the session set and the unchoke slots.
 */
#include "peer/peer_session.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/hash.h"
#include "http/offload.h"
#include "log/log.h"
#include "peer/peer_crypto.h"

namespace peer::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as values beside the result, so a cancelled timer or a closed socket ends a
// wait without an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The closed test and the insert share one lock, so no session can join after the server has
// marked itself closed and collected the set.
bool Shared::add(Session* s) {
    std::lock_guard lock(mu);
    if (closed || sessions.size() >= limits.max_peers) return false;
    sessions.insert(s);
    counters.connections.fetch_add(1);
    return true;
}

void Shared::remove(Session* s) {
    std::lock_guard lock(mu);
    // Sessions that add() turned away also come here from their destructor; the erase count keeps
    // them from lowering the counter.
    if (sessions.erase(s) > 0) counters.connections.fetch_sub(1);
}

bool Shared::take_unchoke_slot() {
    auto n = counters.unchoked.load();
    // A failed exchange reloads n, so the limit is tested again on the new value. With a limit of
    // 50, two sessions may both read 49: one stores 50, the other then sees 50 and gets no slot.
    while (n < limits.max_unchoked)
        if (counters.unchoked.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

// The caller must hold a slot, since the unsigned counter would wrap below zero; Session tracks
// that in unchoked_.
void Shared::give_unchoke_slot() { counters.unchoked.fetch_sub(1); }

// Members are built in declaration order, so socket_ and shared_ must stay declared before out_
// and content_, which use them. The callback may hold a bare this because out_ is part of the
// session.
Session::Session(tcp::socket socket, std::shared_ptr<Shared> shared)
    : socket_(std::move(socket)), shared_(std::move(shared)),
      out_(socket_, shared_->limits.send_timeout, [this](Clock::time_point d) { rearm_watchdog(d); }),
      content_(*shared_->store), wake_(socket_.get_executor()), watchdog_(socket_.get_executor()),
      last_sent_(Clock::now()) {}

// The flags say what was really taken, so a session that failed its handshake gives back nothing
// extra. remove() locks Shared::mu, so the last reference must not be dropped while holding it.
Session::~Session() {
    if (unchoked_) shared_->give_unchoke_slot();
    if (counted_) shared_->counters.connected.fetch_sub(1);
    shared_->remove(this);
}

void Session::shutdown() {
    // A session whose last owner is gone is already closing in its destructor.
    auto self = weak_from_this().lock();
    if (!self) return;
    // closed_ and the timers belong to the strand; the captured self keeps the session alive until
    // the handler runs there.
    asio::dispatch(socket_.get_executor(), [self] { self->close(); });
}

void Session::close() {
    if (closed_) return;
    // Set before the cancels, so that each resumed coroutine finds it. The loops do not suspend
    // between testing it and starting a timer wait, so a cancel cannot be missed.
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    watchdog_.cancel();
}

void Session::refuse(std::string_view why) {
    shared_->counters.refused.fetch_add(1);
    (void)why;
    close();
}

// The watchdog sleeps until the earlier of the read and write deadlines; a deadline earlier
// than the one it sleeps for wakes it to sleep again for less.
void Session::rearm_watchdog(Clock::time_point deadline) {
    write_deadline_ = deadline;
    // A later deadline needs no cancel: the timer fires at the old time and the loop computes a
    // new one. Asleep until second 120, a write deadline at 30 wakes it; if that write finishes in
    // time, it wakes at 30, finds 120 due and sleeps on.
    if (deadline < watchdog_at_) watchdog_.cancel();
}

asio::awaitable<void> Session::watchdog() {
    auto self = shared_from_this();
    while (!closed_) {
        const auto due = std::min(read_deadline_, write_deadline_);
        if (due <= Clock::now()) {
            // A timeout counts as a refused connection, and the close it brings also ends the
            // reader's and writer's waits.
            refuse("deadline");
            co_return;
        }
        watchdog_at_ = due;
        watchdog_.expires_at(due);
        (void)co_await watchdog_.async_wait(kUseTuple);
        watchdog_at_ = Clock::time_point::max();
    }
}

void Session::set_read_deadline(Clock::time_point due) {
    read_deadline_ = due;
    if (due < watchdog_at_) watchdog_.cancel();
}

// Fills in_ with exactly n bytes, first from pending_, then from the socket. If three 17-byte
// requests arrive together, one read puts 51 bytes in pending_; the 4-byte length leaves 47, the
// 13-byte body 34, and the rest needs no further read.
asio::awaitable<bool> Session::read_exact(std::size_t n, Clock::time_point due) {
    // Small messages (requests) are read in batches: one read takes what has arrived, and the
    // messages after the first come from pending_ without another trip through the runtime.
    // The wait itself holds no buffer, so an idle peer costs none.
    constexpr std::size_t kBatch = 4096;
    set_read_deadline(due);
    in_.resize(n);
    std::size_t have = 0;
    for (;;) {
        const std::size_t take = std::min(n - have, pending_.size());
        if (take > 0) {
            in_.replace(have, take, pending_, 0, take);
            pending_.erase(0, take);
            have += take;
        }
        if (pending_.empty()) std::string().swap(pending_);
        if (have == n) co_return !closed_;
        auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
        if (wait_ec || closed_) co_return false;
        boost::system::error_code ec;
        std::size_t got = 0;
        // A large remainder goes straight into in_ and never past n, so nothing is left over for
        // pending_.
        if (n - have >= kBatch) {
            got = socket_.read_some(asio::buffer(in_.data() + have, n - have), ec);
            have += got;
        } else {
            // pending_ is empty here, because a read that is still short has taken all of it; the
            // resize overwrites nothing.
            pending_.resize(kBatch);
            got = socket_.read_some(asio::buffer(pending_.data(), kBatch), ec);
            pending_.resize(got);
        }
        // Readiness can be spurious; got is then 0 and the loop waits again.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return false;
    }
}

asio::awaitable<void> Session::run() {
    auto self = shared_from_this();
    boost::system::error_code nb;
    // read_some must return would_block rather than hold up a runtime thread.
    socket_.non_blocking(true, nb);
    if (nb) co_return;
    // Started before the handshake so that a silent peer is cut too.
    asio::co_spawn(socket_.get_executor(), watchdog(), asio::detached);
    if (!co_await handshake()) {
        close();
        co_return;
    }
    asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
    const auto& lim = shared_->limits;
    while (!closed_) {
        if (!co_await read_exact(4, Clock::now() + lim.idle_timeout)) break;
        auto len = parse_length(in_);
        if (!len) {
            refuse(len.error().message());
            break;
        }
        if (*len > 0 && !co_await read_exact(*len, Clock::now() + lim.idle_timeout)) break;
        // A keep-alive has no body, and in_ still holds the four length bytes, which would
        // otherwise be parsed as a message.
        if (*len == 0) in_.clear();
        auto m = parse_message(in_);
        if (!m) {
            refuse(m.error().message());
            break;
        }
        if (!handle(*m)) break;
        // A long message (a bitfield, a piece nobody asked for) leaves no large buffer behind.
        if (in_.capacity() > 4096) std::string().swap(in_);
    }
    close();
}

asio::awaitable<bool> Session::handshake() {
    const auto& lim = shared_->limits;
    // One fixed deadline covers all reads of the handshake, so a peer sending a byte at a time
    // gains no extra time.
    const auto due = Clock::now() + lim.handshake_timeout;
    // A plain handshake starts with the protocol's name; anything else is the encrypted one.
    const std::size_t name = 1 + kProtocol.size();
    if (!co_await read_exact(name, due)) co_return false;
    std::shared_ptr<const Torrent> encrypted;
    if (static_cast<uint8_t>(in_[0]) != kProtocol.size() || std::string_view(in_).substr(1) != kProtocol) {
        encrypted = co_await encrypted_handshake(due);
        if (!encrypted) co_return false;
    } else {
        // Puts the bytes back in front of whatever arrived after them, so the next read sees the
        // handshake whole.
        pending_.insert(0, in_);
    }
    if (!co_await read_exact(kHandshakeSize, due)) co_return false;
    auto h = parse_handshake(in_);
    if (!h) {
        refuse(h.error().message());
        co_return false;
    }
    if (encrypted) {
        // The encrypted handshake has already selected a torrent; the BitTorrent handshake inside
        // it must name the same one.
        if (h->info_hash != encrypted->info_hash) {
            refuse("handshake names another torrent");
            co_return false;
        }
        torrent_ = std::move(encrypted);
    } else {
        // Named, not a temporary of the co_await: GCC 12 would destroy its captures twice.
        auto find = [torrents = shared_->torrents, hash = h->info_hash] { return torrents->find(hash); };
        auto found = co_await http::offload(std::move(find));
        // The session may have been shut down during the lookup, so closed_ is tested again.
        if (!found || !*found || closed_) {
            refuse("unknown torrent");
            co_return false;
        }
        torrent_ = std::move(*found);
    }
    fast_ = h->fast();
    Handshake ours;
    // These two bits offer the extension protocol and the fast extension; each is used only if the
    // peer sets its own bit as well.
    ours.reserved[5] = 0x10;
    ours.reserved[7] = 0x04;
    ours.info_hash = torrent_->info_hash;
    ours.peer_id = shared_->peer_id;
    std::string hello = encode_handshake(ours);
    if (h->extensions())
        hello += encode_extended(0, encode_extension_handshake(static_cast<int64_t>(torrent_->info.size()),
                                                               static_cast<int64_t>(lim.max_outstanding), "Quenlow"));
    // have_all exists only in the fast extension; other peers get a bitfield with every piece set.
    hello += fast_ ? encode_simple(MsgId::have_all) : encode_full_bitfield(torrent_->pieces);
    out_.write(hello);
    if (!co_await out_.flush()) co_return false;
    last_sent_ = Clock::now();
    counted_ = true;
    shared_->counters.connected.fetch_add(1);
    std::string().swap(in_);
    co_return true;
}

asio::awaitable<std::shared_ptr<const Torrent>> Session::encrypted_handshake(Clock::time_point due) {
    // A random padding length from 0 to 63 bytes.
    const auto pad = static_cast<std::size_t>(static_cast<uint8_t>(crypto::random_bytes(1)[0]) % 64);
    MseResponder mse(crypto::random_bytes(20), crypto::random_bytes(pad));
    std::shared_ptr<const Torrent> torrent;
    // What was read with the first bytes belongs to the encrypted handshake too.
    auto step = mse.feed(in_ + pending_);
    std::string().swap(in_);
    std::string().swap(pending_);
    std::array<char, 2048> buf{};
    // Runs until the responder finishes or fails: need_torrent is answered by a lookup and
    // resume(), more by another read.
    while (step == MseResponder::Step::more || step == MseResponder::Step::need_torrent) {
        if (step == MseResponder::Step::need_torrent) {
            // Named, not a temporary of the co_await: GCC 12 would destroy its captures twice.
            auto find = [torrents = shared_->torrents, hash = mse.obfuscated_hash()] {
                return torrents->find_obfuscated(hash);
            };
            auto found = co_await http::offload(std::move(find));
            if (!found || !*found || closed_) {
                refuse("unknown torrent");
                co_return nullptr;
            }
            torrent = std::move(*found);
            step = mse.resume(torrent->info_hash);
            continue;
        }
        // Output goes out before the next read, or both sides could wait for each other.
        out_.write(mse.take_output());
        if (!co_await out_.flush()) co_return nullptr;
        set_read_deadline(due);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kUseTuple);
        if (ec || closed_) co_return nullptr;
        step = mse.feed(std::string_view(buf.data(), n));
    }
    if (step == MseResponder::Step::fail) {
        refuse(mse.error());
        co_return nullptr;
    }
    // Sent at once: a client with no initial payload sends its BitTorrent handshake only
    // after it.
    out_.write(mse.take_output());
    if (!co_await out_.flush()) co_return nullptr;
    // Payload that came with the encrypted handshake is the start of the BitTorrent one, which
    // handshake() reads next through read_exact.
    pending_ = mse.take_payload();
    co_return torrent;
}

void Session::queue_control(std::string bytes) {
    control_ += bytes;
    // If the writer is busy sending, this cancels nothing, but it looks at control_ again before
    // it sleeps.
    wake_.cancel();
}

void Session::set_unchoked(bool on) {
    // Repeated interested messages must not take a second slot, nor repeated not_interested ones
    // return one twice.
    if (on == unchoked_) return;
    // With no slot free the peer stays choked and is told nothing; the writer tries again while
    // interested_ holds.
    if (on && !shared_->take_unchoke_slot()) return;
    if (!on) {
        shared_->give_unchoke_slot();
        // Requests of a choked peer are dropped; with the fast extension each is rejected.
        for (const auto& r : requests_)
            if (fast_) control_ += encode_block_message(MsgId::reject, r.index, r.begin, r.length);
        requests_.clear();
    }
    unchoked_ = on;
    queue_control(encode_simple(on ? MsgId::unchoke : MsgId::choke));
}

bool Session::handle(const Message& m) {
    switch (static_cast<MsgId>(m.id)) {
        case MsgId::interested:
            interested_ = true;
            set_unchoked(true);
            // Needed when no slot was free: the writer may be asleep until the keep-alive, up to
            // 90 seconds by default, and must now wake within unchoke_retry, 5 seconds.
            wake_.cancel();
            return true;
        case MsgId::not_interested:
            interested_ = false;
            set_unchoked(false);
            return true;
        case MsgId::request:
            return handle_request(m);
        case MsgId::cancel:
            // Affects queued requests only; a block the writer has already taken is still sent.
            std::erase_if(requests_, [&](const Request& r) {
                return r.index == m.index && r.begin == m.begin && r.length == m.length;
            });
            return true;
        case MsgId::extended:
            return handle_extended(m);
        default:
            // Keep-alives, haves, bitfields, pieces nobody asked for, ports, suggestions: a
            // seed has no use for them.
            return true;
    }
}

bool Session::handle_request(const Message& m) {
    const auto& t = *torrent_;
    // Checked before queueing, as send_block computes its offset without a further check.
    if (check_request(t.size, t.piece_length, m.index, m.begin, m.length) != RequestCheck::ok) {
        refuse("request outside the torrent");
        return false;
    }
    // Not a fault: the request may have crossed our choke on the way.
    if (!unchoked_) {
        if (fast_) queue_control(encode_block_message(MsgId::reject, m.index, m.begin, m.length));
        return true;
    }
    if (requests_.size() >= shared_->limits.max_outstanding) {
        refuse("too many outstanding requests");
        return false;
    }
    requests_.push_back({m.index, m.begin, m.length});
    wake_.cancel();
    return true;
}

bool Session::handle_extended(const Message& m) {
    if (m.ext_id == 0) {
        auto h = parse_extension_handshake(m.payload);
        if (!h) {
            refuse(h.error().message());
            return false;
        }
        their_metadata_id_ = h->ut_metadata;
        return true;
    }
    if (m.ext_id != kOurMetadataId) return true;
    auto mm = parse_metadata_message(m.payload);
    if (!mm) {
        refuse(mm.error().message());
        return false;
    }
    // Answers carry the id from the peer's extension handshake, so requests before it are ignored.
    if (mm->type != MetadataType::request || !their_metadata_id_) return true;
    auto answer = encode_metadata_answer(torrent_->info, mm->piece);
    if (mm->piece >= 0 && mm->piece < metadata_pieces(static_cast<int64_t>(torrent_->info.size())))
        shared_->counters.metadata_served.fetch_add(1);
    // Metadata answers are bounded by the metadata's size; more queued than the torrent has
    // pieces of it is a flood.
    if (control_.size() > 4 * static_cast<std::size_t>(kMetadataPiece) + torrent_->info.size()) {
        refuse("metadata request flood");
        return false;
    }
    queue_control(encode_extended(*their_metadata_id_, answer));
    return true;
}

asio::awaitable<bool> Session::send_block(const Request& r) {
    const auto& t = *torrent_;
    // Widened before multiplying: piece 20000 of 256 KiB pieces starts at byte 5,242,880,000,
    // beyond 32 bits.
    const int64_t offset = static_cast<int64_t>(r.index) * t.piece_length + r.begin;
    out_.write(encode_piece_header(r.index, r.begin, r.length));
    // The header has promised r.length bytes, so a short send must end the connection; the peer
    // would read whatever followed as piece data.
    if (!co_await content_.send(out_, t, offset, r.length)) co_return false;
    if (!co_await out_.flush()) co_return false;
    shared_->counters.bytes_uploaded.fetch_add(r.length);
    shared_->counters.blocks_uploaded.fetch_add(1);
    co_return true;
}

asio::awaitable<void> Session::writer() {
    auto self = shared_from_this();
    const auto& lim = shared_->limits;
    while (!closed_) {
        if (!control_.empty()) {
            std::string bytes;
            // Taking the whole batch lets handlers append to an empty control_ while the flush is
            // suspended; the next round sends that.
            bytes.swap(control_);
            out_.write(bytes);
            if (!co_await out_.flush()) break;
            last_sent_ = Clock::now();
            continue;
        }
        if (unchoked_ && !requests_.empty()) {
            // Copied and popped before the send suspends, because a cancel or choke may change
            // requests_ meanwhile.
            const Request r = requests_.front();
            requests_.pop_front();
            if (!co_await send_block(r)) break;
            last_sent_ = Clock::now();
            continue;
        }
        const auto now = Clock::now();
        if (now - last_sent_ >= lim.keepalive_interval) {
            out_.write(encode_keep_alive());
            if (!co_await out_.flush()) break;
            last_sent_ = now;
            continue;
        }
        // Any send moves last_sent_, so keep-alives go out only on a connection that is otherwise
        // quiet.
        auto until = last_sent_ + lim.keepalive_interval;
        // A choked peer that wants pieces asks for a slot again now and then.
        if (interested_ && !unchoked_) until = std::min(until, now + lim.unchoke_retry);
        wake_.expires_at(until);
        (void)co_await wake_.async_wait(kUseTuple);
        if (interested_ && !unchoked_) set_unchoked(true);
    }
    // After a failed send this also ends the reader, whose socket wait returns an error.
    close();
}

}  // namespace peer::detail
