/*
 * Sorts nodes into buckets by the prefix they share with our own id and decides which may enter,
 * stay or be displaced. insert is the gate: it finds the bucket, has claim_ip settle who holds the
 * address, then refreshes, appends or replaces. buckets_, by_ip_ and size_ describe the same set
 * of nodes, so a change to one has to reach the others within the same call. The caller supplies
 * the time, and a node exactly at an age limit counts as quiet.
 */
#include "dht/dht_routing.h"

#include <algorithm>

namespace dht {

RoutingTable::RoutingTable(NodeID self, std::size_t max_nodes) : self_id_(self), max_nodes_(max_nodes) {
    for (auto& b : buckets_) b.reserve(BucketSize);
}

// Our own id shares all 160 bits and gets -1, so it is never stored; an id that differs in its
// first bit shares 0 and goes to bucket 0.
int RoutingTable::bucket_of(const NodeID& id) const {
    const int shared = common_prefix_bits(self_id_, id);
    return shared >= NumBuckets ? -1 : shared;
}

bool RoutingTable::claim_ip(const NodeID& id, const Endpoint& addr, Clock::time_point now) {
    auto held = by_ip_.find(addr.ip);
    if (held == by_ip_.end() || held->second == id) return true;
    // The holder came in through insert, which turns away ids with bucket -1, so the index is
    // valid.
    const int b = bucket_of(held->second);
    auto& bucket = buckets_[static_cast<std::size_t>(b)];
    auto other = std::find_if(bucket.begin(), bucket.end(), [&](const Node& x) { return x.ID == held->second; });
    if (other != bucket.end() && other->LastSeen > now - kQuestionable) return false;
    remove(held->second);
    return true;
}

bool RoutingTable::insert(const NodeInfo& n, Clock::time_point now) {
    const int b = bucket_of(n.id);
    if (b < 0 || n.addr.port == 0) return false;
    auto& bucket = buckets_[static_cast<std::size_t>(b)];
    auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Node& x) { return x.ID == n.id; });
    if (it != bucket.end()) {
        // A fresh node seen at a new address, even just a new port, keeps its entry and its old
        // LastSeen; true only says that the id is present.
        if (it->Addr != n.addr && it->LastSeen > now - kQuestionable) return true;
        if (it->Addr.ip != n.addr.ip) {
            if (!claim_ip(n.id, n.addr, now)) return true;
            // claim_ip may have removed a node of this bucket.
            it = std::find_if(bucket.begin(), bucket.end(), [&](const Node& x) { return x.ID == n.id; });
            by_ip_.erase(it->Addr.ip);
            by_ip_[n.addr.ip] = n.id;
        }
        it->Addr = n.addr;
        it->LastSeen = now;
        return true;
    }
    // This may remove a quiet node from this very bucket, so room and the stalest node are looked
    // up only afterwards.
    if (!claim_ip(n.id, n.addr, now)) return false;
    if (bucket.size() < BucketSize && size_ < max_nodes_) {
        bucket.push_back({n.id, n.addr, now});
        by_ip_[n.addr.ip] = n.id;
        ++size_;
        return true;
    }
    auto stalest = std::min_element(bucket.begin(), bucket.end(),
                                    [](const Node& a, const Node& c) { return a.LastSeen < c.LastSeen; });
    // The bucket can be empty here when the table as a whole has reached max_nodes_. A replacement
    // swaps one node for another, so size_ stays as it is.
    if (stalest == bucket.end() || stalest->LastSeen > now - kQuestionable) return false;
    by_ip_.erase(stalest->Addr.ip);
    *stalest = {n.id, n.addr, now};
    by_ip_[n.addr.ip] = n.id;
    return true;
}

// Does not look at who holds the IP address, so insert can still refuse a node after a true here.
bool RoutingTable::has_room(const NodeID& id, Clock::time_point now) const {
    const int b = bucket_of(id);
    if (b < 0) return false;
    const auto& bucket = buckets_[static_cast<std::size_t>(b)];
    if (bucket.size() < BucketSize && size_ < max_nodes_) return true;
    return std::any_of(bucket.begin(), bucket.end(), [&](const Node& x) { return x.LastSeen <= now - kQuestionable; });
}

bool RoutingTable::contains(const NodeID& id) const {
    const int b = bucket_of(id);
    if (b < 0) return false;
    const auto& bucket = buckets_[static_cast<std::size_t>(b)];
    return std::any_of(bucket.begin(), bucket.end(), [&](const Node& x) { return x.ID == id; });
}

void RoutingTable::remove(const NodeID& id) {
    const int b = bucket_of(id);
    if (b < 0) return;
    auto& bucket = buckets_[static_cast<std::size_t>(b)];
    auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Node& x) { return x.ID == id; });
    if (it == bucket.end()) return;
    // When claim_ip calls, id refers to the value inside by_ip_ and dangles after this erase, so
    // it must not be read below.
    by_ip_.erase(it->Addr.ip);
    bucket.erase(it);
    --size_;
}

std::vector<NodeInfo> RoutingTable::closest(const NodeID& target, std::size_t k) const {
    std::vector<std::pair<NodeID, NodeInfo>> all;
    all.reserve(size_);
    for (const auto& b : buckets_)
        for (const auto& n : b) all.push_back({distance(n.ID, target), {n.ID, n.Addr}});
    // With 3 nodes known and k of 8, keep is 3; only that many are put in order.
    const auto keep = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [](const auto& a, const auto& c) { return a.first < c.first; });
    std::vector<NodeInfo> out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.push_back(all[i].second);
    return out;
}

std::size_t RoutingTable::remove_seen_before(Clock::time_point cutoff) {
    std::size_t kept = 0;
    for (auto& b : buckets_) {
        std::erase_if(b, [&](const Node& x) {
            if (x.LastSeen > cutoff) return false;
            by_ip_.erase(x.Addr.ip);
            return true;
        });
        kept += b.size();
    }
    size_ = kept;
    return kept;
}

std::vector<NodeInfo> RoutingTable::seen_before(Clock::time_point cutoff) const {
    std::vector<NodeInfo> out;
    for (const auto& b : buckets_)
        for (const auto& n : b)
            if (n.LastSeen <= cutoff) out.push_back({n.ID, n.Addr});
    return out;
}

std::vector<Node> RoutingTable::all() const {
    std::vector<Node> out;
    out.reserve(size_);
    for (const auto& b : buckets_) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace dht
