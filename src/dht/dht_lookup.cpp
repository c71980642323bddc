/*
 * Walks towards a target id by keeping a distance-sorted list of candidates, each going from fresh
 * to in flight and then to answered or failed. The caller alternates next, which hands out nodes
 * to query, with on_answer or on_failure for each of them until done is true; closest then yields
 * the nodes that gave a token. in_flight_ must match the number of entries in that state, since
 * both next and done depend on it.
 */
#include "dht/dht_lookup.h"

#include <algorithm>

#include "dht/dht_routing.h"

namespace dht {

Lookup::Lookup(NodeID target, const std::vector<NodeInfo>& seeds) : target_(target) {
    for (const auto& s : seeds) add(s);
}

void Lookup::add(const NodeInfo& n) {
    if (find(n.id) != nullptr || n.addr.port == 0) return;
    Candidate c{n, distance(n.id, target_), State::fresh, {}};
    auto pos = std::lower_bound(candidates_.begin(), candidates_.end(), c,
                                [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
    // With 32 closer entries ahead of it, the newcomer would itself be the one to fall off.
    if (static_cast<std::size_t>(pos - candidates_.begin()) >= kWidth) return;
    candidates_.insert(pos, std::move(c));
    // Only fresh candidates fall off the end: a query in flight must find its entry again.
    while (candidates_.size() > kWidth) {
        auto last = std::find_if(candidates_.rbegin(), candidates_.rend(),
                                 [](const Candidate& x) { return x.state != State::in_flight; });
        if (last == candidates_.rend()) break;
        candidates_.erase(std::next(last).base());
    }
}

Lookup::Candidate* Lookup::find(const NodeID& id) {
    for (auto& c : candidates_)
        if (c.node.id == id) return &c;
    return nullptr;
}

std::vector<NodeInfo> Lookup::next() {
    std::vector<NodeInfo> out;
    std::size_t live = 0;
    for (auto& c : candidates_) {
        // Failed entries do not count as live, so a failure lets the walk reach one candidate
        // farther out. With two queries in flight, one more node at most is handed out.
        if (in_flight_ >= kAlpha || sent_ >= kMaxQueries || live >= BucketSize) break;
        if (c.state == State::failed) continue;
        ++live;
        if (c.state != State::fresh) continue;
        c.state = State::in_flight;
        ++in_flight_;
        ++sent_;
        out.push_back(c.node);
    }
    return out;
}

void Lookup::on_answer(const NodeID& from, const std::vector<NodeInfo>& nodes, std::string token,
                       const std::vector<Endpoint>& peers) {
    Candidate* c = find(from);
    // A late or repeated answer stops here, so in_flight_ drops once per query.
    if (c == nullptr || c->state != State::in_flight) return;
    c->state = State::answered;
    c->token = std::move(token);
    --in_flight_;
    ++answered_;
    for (const auto& p : peers)
        if (peers_.size() < krpc::kMaxValues && std::find(peers_.begin(), peers_.end(), p) == peers_.end())
            peers_.push_back(p);
    // add may move the vector's elements, so c must not be used from here on.
    for (const auto& n : nodes) add(n);
}

void Lookup::on_failure(const NodeID& from) {
    Candidate* c = find(from);
    if (c == nullptr || c->state != State::in_flight) return;
    c->state = State::failed;
    --in_flight_;
}

bool Lookup::done() const {
    if (in_flight_ > 0) return false;
    if (sent_ >= kMaxQueries) return true;
    std::size_t live = 0;
    for (const auto& c : candidates_) {
        if (c.state == State::failed) continue;
        if (c.state == State::fresh) return false;
        if (++live >= BucketSize) break;
    }
    return true;
}

std::vector<std::pair<NodeInfo, std::string>> Lookup::closest(std::size_t k) const {
    std::vector<std::pair<NodeInfo, std::string>> out;
    for (const auto& c : candidates_) {
        if (out.size() >= k) break;
        if (c.state == State::answered && !c.token.empty()) out.push_back({c.node, c.token});
    }
    return out;
}

}  // namespace dht
