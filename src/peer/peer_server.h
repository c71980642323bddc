// The gateway's BitTorrent seed: a TCP (and uTP) listener that speaks the peer wire for every stored
// torrent anyone may read. Each connection is a few coroutines on its own strand of the I/O
// runtime (a reader, a writer and a deadline watchdog); no thread waits on a peer. Pieces come
// from the content store, zero-copy where it has a local file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "peer/peer_torrents.h"
#include "util/result.h"

namespace storage {
class Backend;
}

namespace peer {

struct Limits {
    std::size_t max_peers = 500;        // connections at once; more are closed at accept
    std::size_t max_unchoked = 50;      // peers served at once; the rest stay choked
    std::size_t max_outstanding = 250;  // queued requests per peer; one more drops the peer
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds idle_timeout{120'000};  // without a message from the peer
    std::chrono::milliseconds send_timeout{30'000};   // for each write to make progress
    std::chrono::milliseconds keepalive_interval{90'000};
    std::chrono::milliseconds unchoke_retry{5'000};  // a choked, interested peer asks for a slot again
};

struct Stats {
    uint64_t connected = 0;  // peers past the handshake
    uint64_t unchoked = 0;
    uint64_t bytes_uploaded = 0;  // piece payload sent
    uint64_t blocks_uploaded = 0;
    uint64_t metadata_served = 0;  // ut_metadata pieces sent
    uint64_t refused = 0;          // connections closed for a protocol fault, a bound or an unknown torrent
};

// Counters shared by the listener and its connections.
struct Counters {
    std::atomic<uint64_t> connections{0};  // open sockets, handshaking or not
    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> unchoked{0};
    std::atomic<uint64_t> bytes_uploaded{0};
    std::atomic<uint64_t> blocks_uploaded{0};
    std::atomic<uint64_t> metadata_served{0};
    std::atomic<uint64_t> refused{0};
};

class Server {
public:
    // peer_id_prefix: the first bytes of the peer id sent to every peer (Azureus style).
    Server(std::shared_ptr<Torrents> torrents, std::shared_ptr<storage::Backend> store, Limits limits,
           std::string peer_id_prefix = "-QL0100-");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the port on every address (IPv6 and IPv4 where the system has both). Errors read
    // "cannot listen on :<port>: bind: <cause>".
    util::Status listen(uint16_t port);
    // After listen, before start: uTP on UDP of the same port, each connection a peer session as over TCP
    // and counted with them in max_peers; clients that try uTP first (libtorrent does) are
    // served on their first connection. Errors read "listen udp :<port>: <op>: <cause>"; the
    // TCP seed works without it.
    util::Status serve_utp();
    // Starts accepting; returns at once.
    void start();
    // Stops accepting and closes every connection.
    void close();
    uint16_t port() const;
    Stats stats() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace peer
