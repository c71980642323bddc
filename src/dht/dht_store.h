// What other nodes announced to us (announce_peer), and the tokens that let them. Not
// thread-safe: the node uses both on its strand only.
#pragma once

#include <chrono>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "dht/dht_krpc.h"
#include "dht/dht_routing.h"

namespace dht {

// Peers per info hash, each dropped ttl after its last announce. At most max_peers per hash
// (the oldest gives way) and max_hashes hashes (the least recently announced gives way). One
// IP address has one peer per hash (a new port replaces its old one) and max_per_ip peers in
// all: past that its new announces are refused, so one host cannot push others out.
class PeerStore {
public:
    PeerStore(std::size_t max_hashes, std::size_t max_peers, Clock::duration ttl, std::size_t max_per_ip = 100);

    // False when the peer's address already has max_per_ip other peers.
    bool add(const NodeID& info_hash, Endpoint peer, Clock::time_point now);
    // Up to max live peers of the hash, most recently announced first.
    std::vector<Endpoint> Get(const NodeID& info_hash, std::size_t max, Clock::time_point now) const;
    // Drops expired peers and hashes left without any; the number of hashes kept.
    std::size_t expire(Clock::time_point now);
    std::size_t hashes() const { return map_.size(); }

private:
    struct Peer {
        Endpoint addr;
        Clock::time_point seen;
    };
    struct Entry {
        std::vector<Peer> peers;
        std::list<std::string>::iterator lru;
    };

    // Removes the peers of an entry for which drop holds, keeping per_ip_ in step.
    template <class Drop>
    void remove_peers(Entry& e, Drop drop);

    std::size_t max_hashes_, max_peers_, max_per_ip_;
    Clock::duration ttl_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> lru_;                        // most recently announced first
    std::unordered_map<uint32_t, std::size_t> per_ip_;  // peers by IP; no zero entries
};

// Tokens bound to the requester's address and a secret that changes every five minutes;
// a token is accepted while its secret is the current or the previous one, so nothing is
// stored per requester.
class TokenIssuer {
public:
    static constexpr auto kRotation = std::chrono::minutes(5);

    explicit TokenIssuer(Clock::time_point now);
    // address: the requester's raw address bytes (4 for IPv4, 16 for IPv6).
    std::string issue(std::string_view address, Clock::time_point now);
    bool check(std::string_view token, std::string_view address, Clock::time_point now);

private:
    void rotate(Clock::time_point now);
    static std::string make(const std::string& secret, std::string_view address);

    std::string current_, previous_;
    Clock::time_point rotated_;
};

}  // namespace dht
