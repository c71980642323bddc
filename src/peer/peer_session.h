// One peer connection of the seed (internal to the package). Everything of a session runs on
// its strand: the reader (run), the writer and the watchdog share its state without locks.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "peer/peer_send.h"
#include "peer/peer_server.h"
#include "peer/peer_wire.h"

namespace peer::detail {

class Session;

// What the listener hands every session; outlives them (each holds a reference).
struct Shared {
    std::shared_ptr<Torrents> torrents;
    std::shared_ptr<storage::Backend> store;
    Limits limits;
    std::string peer_id;  // 20 bytes, sent to every peer
    Counters counters;

    std::mutex mu;  // guards sessions and closed
    std::unordered_set<Session*> sessions;
    bool closed = false;

    // False when closed or full; the session is then not started.
    bool add(Session* s);
    void remove(Session* s);
    bool take_unchoke_slot();
    void give_unchoke_slot();
};

class Session final : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;

    Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared);
    ~Session();
    // The session's life: handshake, then messages until the peer leaves or breaks a rule.
    boost::asio::awaitable<void> run();
    // From any thread: closes the socket on the session's strand.
    void shutdown();

private:
    struct Request {
        uint32_t index, begin, length;
    };

    boost::asio::awaitable<bool> handshake();
    // After the first bytes (in_) were not a BitTorrent handshake: the encrypted handshake up
    // to the plaintext stream, whose first bytes it leaves in pending_. Null when it failed.
    boost::asio::awaitable<std::shared_ptr<const Torrent>> encrypted_handshake(Clock::time_point due);
    // False when the connection must close.
    bool handle(const Message& m);
    bool handle_request(const Message& m);
    bool handle_extended(const Message& m);
    void queue_control(std::string bytes);
    void set_unchoked(bool on);
    boost::asio::awaitable<void> writer();
    boost::asio::awaitable<void> watchdog();
    // n bytes into in_, from pending_ first, by the deadline.
    boost::asio::awaitable<bool> read_exact(std::size_t n, Clock::time_point due);
    void set_read_deadline(Clock::time_point due);
    boost::asio::awaitable<bool> send_block(const Request& r);
    void refuse(std::string_view why);
    void close();
    void rearm_watchdog(Clock::time_point deadline);

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const Torrent> torrent_;
    SocketWriter out_;
    ContentReader content_;

    std::string in_;       // the message being read
    std::string pending_;  // read (past the encrypted handshake, or in a batch) and not yet taken
    std::string control_;  // messages other than pieces, waiting for the writer
    std::deque<Request> requests_;
    bool counted_ = false;  // in Counters::connected
    bool fast_ = false;
    bool unchoked_ = false;
    bool interested_ = false;
    bool closed_ = false;
    std::optional<uint8_t> their_metadata_id_;

    boost::asio::steady_timer wake_;      // the writer waits on it; cancelled when there is work
    boost::asio::steady_timer watchdog_;  // fires at the earlier of the two deadlines
    Clock::time_point watchdog_at_ = Clock::time_point::max();
    Clock::time_point read_deadline_ = Clock::time_point::max();
    Clock::time_point write_deadline_ = Clock::time_point::max();
    Clock::time_point last_sent_;
};

}  // namespace peer::detail
