// The node's routing table: 160 buckets by the number of leading bits a node id shares with
// our own, at most BucketSize nodes each, and a bound on the whole. One IP address holds one
// entry at most, so a single host cannot fill the table under many ids or ports. Not
// thread-safe: the node uses it on its strand only.
#pragma once

#include <array>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "dht/dht_krpc.h"

namespace dht {

inline constexpr int NumBuckets = 160;
inline constexpr std::size_t BucketSize = 8;

using Clock = std::chrono::steady_clock;

struct Node {
    NodeID ID;
    Endpoint Addr;
    Clock::time_point LastSeen;
};

class RoutingTable {
public:
    // A node not heard from for this long may be replaced by a newcomer in a full bucket.
    static constexpr auto kQuestionable = std::chrono::minutes(15);

    RoutingTable(NodeID self, std::size_t max_nodes);

    // Records that a node answered us or queried us. A known id is refreshed when it comes
    // from the same address; an id seen from another address keeps its first address until
    // that one goes quiet. An IP address held by another id is taken over only once that
    // id has gone quiet. A full bucket takes a newcomer only in place of its stalest
    // questionable node. True when the node is in the table afterwards.
    bool insert(const NodeInfo& n, Clock::time_point now);
    // Whether Insert of a new node in that bucket could succeed now (room or a questionable node).
    bool has_room(const NodeID& id, Clock::time_point now) const;
    bool contains(const NodeID& id) const;
    void remove(const NodeID& id);
    // The k known nodes closest to target, closest first.
    std::vector<NodeInfo> closest(const NodeID& target, std::size_t k) const;
    // Drops the nodes last seen at or before cutoff; the number kept.
    std::size_t remove_seen_before(Clock::time_point cutoff);
    // Nodes last seen at or before cutoff (to be pinged before they are dropped).
    std::vector<NodeInfo> seen_before(Clock::time_point cutoff) const;
    std::vector<Node> all() const;
    std::size_t Size() const { return size_; }
    const NodeID& self_id() const { return self_id_; }

private:
    int bucket_of(const NodeID& id) const;
    // Frees addr's IP for id: true when no other fresh node holds it (a quiet one is removed).
    bool claim_ip(const NodeID& id, const Endpoint& addr, Clock::time_point now);

    NodeID self_id_;
    std::array<std::vector<Node>, NumBuckets> buckets_;
    std::unordered_map<uint32_t, NodeID> by_ip_;  // IP -> the node holding it; one per entry
    std::size_t size_ = 0;
    std::size_t max_nodes_;
};

}  // namespace dht
