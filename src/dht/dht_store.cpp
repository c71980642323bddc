/*
 * Keeps announced peers in memory under several limits and makes address-bound tokens without
 * storing them. In PeerStore, map_ holds the peers, lru_ orders the hashes for eviction and
 * per_ip_ counts peers across all hashes; add and expire change them together, while Get only
 * reads. TokenIssuer is independent of it and has no timer: issue and check both rotate the
 * secrets first when they are due.
 */
#include "dht/dht_store.h"

#include <algorithm>

#include "crypto/hash.h"

namespace dht {

// Limits are raised to at least 1 because add evicts before it inserts: with 0 it would take the
// back of an empty list or the oldest of no peers.
PeerStore::PeerStore(std::size_t max_hashes, std::size_t max_peers, Clock::duration ttl, std::size_t max_per_ip)
    : max_hashes_(std::max<std::size_t>(1, max_hashes)), max_peers_(std::max<std::size_t>(1, max_peers)),
      max_per_ip_(std::max<std::size_t>(1, max_per_ip)), ttl_(ttl) {}

template <class Drop>
void PeerStore::remove_peers(Entry& e, Drop drop) {
    std::erase_if(e.peers, [&](const Peer& p) {
        if (!drop(p)) return false;
        if (auto c = per_ip_.find(p.addr.ip); c != per_ip_.end() && --c->second == 0) per_ip_.erase(c);
        return true;
    });
}

bool PeerStore::add(const NodeID& info_hash, Endpoint peer, Clock::time_point now) {
    const std::string key = info_hash.str();
    auto it = map_.find(key);
    // A repeated announce replaces a peer and leaves the count alone, so the address limit applies
    // to new ones only. At the default of 100, an address with 100 peers can still refresh them. A
    // refusal comes before any eviction.
    const bool known_here = it != map_.end() && std::any_of(it->second.peers.begin(), it->second.peers.end(),
                                                            [&](const Peer& p) { return p.addr.ip == peer.ip; });
    if (!known_here) {
        auto c = per_ip_.find(peer.ip);
        if (c != per_ip_.end() && c->second >= max_per_ip_) return false;
    }
    if (it == map_.end()) {
        if (map_.size() >= max_hashes_) {
            auto oldest = map_.find(lru_.back());
            // The peers go first so that their addresses get their counts back; erasing the entry
            // alone would leave per_ip_ too high.
            remove_peers(oldest->second, [](const Peer&) { return true; });
            map_.erase(oldest);
            lru_.pop_back();
        }
        lru_.push_front(key);
        it = map_.emplace(key, Entry{{}, lru_.begin()}).first;
    } else {
        // splice moves the list node without invalidating iterators, so the entry's lru stays
        // correct.
        lru_.splice(lru_.begin(), lru_, it->second.lru);
    }
    auto& peers = it->second.peers;
    auto same = std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.addr.ip == peer.ip; });
    if (same != peers.end()) {
        *same = {peer, now};
        return true;
    }
    if (peers.size() >= max_peers_) {
        auto oldest =
            std::min_element(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.seen < b.seen; });
        // A copy, because the removal shifts elements in the vector that oldest points into.
        const Endpoint gone = oldest->addr;
        remove_peers(it->second, [&](const Peer& p) { return p.addr == gone; });
    }
    peers.push_back({peer, now});
    ++per_ip_[peer.ip];
    return true;
}

std::vector<Endpoint> PeerStore::Get(const NodeID& info_hash, std::size_t max, Clock::time_point now) const {
    std::vector<Endpoint> out;
    auto it = map_.find(info_hash.str());
    if (it == map_.end()) return out;
    std::vector<Peer> live;
    // Expired peers can linger until expire runs, so they are skipped here. Both use the same
    // limit: with a ttl of 30 minutes, a peer is gone at exactly 30.
    for (const auto& p : it->second.peers)
        if (p.seen + ttl_ > now) live.push_back(p);
    std::sort(live.begin(), live.end(), [](const Peer& a, const Peer& b) { return a.seen > b.seen; });
    for (std::size_t i = 0; i < live.size() && i < max; ++i) out.push_back(live[i].addr);
    return out;
}

std::size_t PeerStore::expire(Clock::time_point now) {
    for (auto it = map_.begin(); it != map_.end();) {
        remove_peers(it->second, [&](const Peer& p) { return p.seen + ttl_ <= now; });
        if (it->second.peers.empty()) {
            // The list node goes first, since its iterator is lost with the map entry.
            lru_.erase(it->second.lru);
            it = map_.erase(it);
        } else {
            ++it;
        }
    }
    return map_.size();
}

TokenIssuer::TokenIssuer(Clock::time_point now)
    : current_(crypto::random_bytes(16)), previous_(crypto::random_bytes(16)), rotated_(now) {}

// Because rotation waits for a call, a token is good for more than 5 but less than 15 minutes. If
// the next call comes 6 minutes after a rotation, the current secret becomes the previous one; if
// it comes after 10, both are replaced.
void TokenIssuer::rotate(Clock::time_point now) {
    if (now - rotated_ < kRotation) return;
    // After a long quiet spell both secrets are stale.
    previous_ = now - rotated_ < 2 * kRotation ? current_ : crypto::random_bytes(16);
    current_ = crypto::random_bytes(16);
    rotated_ = now;
}

std::string TokenIssuer::make(const std::string& secret, std::string_view address) {
    return crypto::sha1(secret + std::string(address)).substr(0, 8);
}

std::string TokenIssuer::issue(std::string_view address, Clock::time_point now) {
    rotate(now);
    return make(current_, address);
}

bool TokenIssuer::check(std::string_view token, std::string_view address, Clock::time_point now) {
    rotate(now);
    return token == make(current_, address) || token == make(previous_, address);
}

}  // namespace dht
