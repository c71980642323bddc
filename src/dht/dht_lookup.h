// An iterative get_peers lookup: the candidates closest to the target, queried a few at a
// time, widened by the nodes each answer names, until the closest answering nodes are all
// known. Pure state; the node sends the queries and feeds the answers in.
#pragma once

#include <string>
#include <vector>

#include "dht/dht_krpc.h"

namespace dht {

class Lookup {
public:
    static constexpr std::size_t kWidth = 32;       // candidates kept
    static constexpr std::size_t kAlpha = 3;        // queries in flight
    static constexpr std::size_t kMaxQueries = 64;  // queries per lookup at most

    Lookup(NodeID target, const std::vector<NodeInfo>& seeds);

    // Candidates to query now (marked as in flight).
    std::vector<NodeInfo> next();
    void on_answer(const NodeID& from, const std::vector<NodeInfo>& nodes, std::string token,
                   const std::vector<Endpoint>& peers);
    void on_failure(const NodeID& from);
    // No query in flight and the BucketSize closest live candidates have all answered (or
    // the query budget is spent).
    bool done() const;
    // The closest answering nodes with the token each gave, at most k.
    std::vector<std::pair<NodeInfo, std::string>> closest(std::size_t k) const;
    const std::vector<Endpoint>& Peers() const { return peers_; }
    std::size_t answered() const { return answered_; }
    const NodeID& target() const { return target_; }

private:
    enum class State { fresh, in_flight, answered, failed };
    struct Candidate {
        NodeInfo node;
        NodeID dist;
        State state = State::fresh;
        std::string token;
    };
    void add(const NodeInfo& n);
    Candidate* find(const NodeID& id);

    NodeID target_;
    std::vector<Candidate> candidates_;  // closest first
    std::vector<Endpoint> peers_;
    std::size_t in_flight_ = 0, sent_ = 0, answered_ = 0;
};

}  // namespace dht
