// A swarm's peers keyed by peer id, stored contiguously so that an announce can hand out a
// sample of them in time proportional to the sample, not to the swarm: a lookup table from id
// to slot, and removal by moving the last slot into the freed one.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tracker {

template <class Peer>
class PeerSet {
public:
    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }

    Peer* find(const std::string& id) {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &slots_[it->second].second;
    }
    const Peer* find(const std::string& id) const { return const_cast<PeerSet*>(this)->find(id); }

    // The peer under id, default-made when absent; second is true when it was made.
    std::pair<Peer*, bool> insert(const std::string& id) {
        auto [it, made] = index_.try_emplace(id, slots_.size());
        if (made) slots_.emplace_back(id, Peer{});
        return {&slots_[it->second].second, made};
    }

    bool erase(const std::string& id) {
        auto it = index_.find(id);
        if (it == index_.end()) return false;
        const std::size_t slot = it->second;
        index_.erase(it);
        if (slot + 1 != slots_.size()) {
            slots_[slot] = std::move(slots_.back());
            index_[slots_[slot].first] = slot;
        }
        slots_.pop_back();
        return true;
    }

    // Calls f(id, peer) for up to limit peers other than skip_id, taken in a run from a random
    // slot (wrapping), so the cost is O(limit) and different askers get different peers.
    template <class F>
    void sample(std::size_t limit, const std::string& skip_id, F&& f) const {
        if (slots_.empty() || limit == 0) return;
        thread_local std::minstd_rand rng(std::random_device{}());
        const std::size_t n = slots_.size();
        const std::size_t start = rng() % n;
        std::size_t given = 0;
        for (std::size_t k = 0; k < n && given < limit; ++k) {
            const auto& [id, peer] = slots_[(start + k) % n];
            if (id == skip_id) continue;
            f(id, peer);
            ++given;
        }
    }

    // Removes every peer for which pred(id, peer) holds, calling removed(id, peer) first.
    template <class Pred, class Removed>
    void erase_if(Pred&& pred, Removed&& removed) {
        for (std::size_t i = 0; i < slots_.size();) {
            if (pred(slots_[i].first, slots_[i].second)) {
                removed(slots_[i].first, slots_[i].second);
                erase(std::string(slots_[i].first));
            } else {
                ++i;
            }
        }
    }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, peer] : slots_) f(id, peer);
    }

private:
    std::vector<std::pair<std::string, Peer>> slots_;
    std::unordered_map<std::string, std::size_t> index_;  // id -> slot in slots_
};

}  // namespace tracker
