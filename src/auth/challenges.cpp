/*
 * Makes login challenges and keeps track of the outstanding ones until a login takes them.
 * NostrAuth uses a shared store when one is set and its own ChallengeStore otherwise. Inside
 * ChallengeStore, issued_ maps a challenge to its latest issue time and order_ lists the issues
 * oldest first; both change under mu_.
 */
#include "auth/auth.h"
#include "crypto/hash.h"
#include "log/log.h"

namespace auth {

util::Result<std::string> GenerateChallenge() {
    std::string raw = crypto::random_bytes(16);
    if (raw.size() != 16) return util::wrap("failed to generate challenge", util::Error("random source failed"));
    return crypto::to_hex(raw);
}

// Called with mu_ held. Drops entries from the old end until the front one is live and there is
// room for one more: with capacity_ 2 and two live challenges the older goes, so record ends at
// two again.
void ChallengeStore::sweep(TimePoint now) {
    while (!order_.empty()) {
        auto& [issued, challenge] = order_.front();
        auto it = issued_.find(challenge);
        bool stale = it == issued_.end() || it->second != issued;  // taken or re-issued
        if (!stale && now - issued <= ttl_ && issued_.size() < capacity_) break;
        if (!stale) issued_.erase(it);
        order_.pop_front();
    }
}

void ChallengeStore::record(const std::string& challenge, TimePoint now) {
    std::lock_guard lock(mu_);
    sweep(now);
    issued_[challenge] = now;
    order_.emplace_back(now, challenge);
}

bool ChallengeStore::take(const std::string& challenge, TimePoint now) {
    std::lock_guard lock(mu_);
    auto it = issued_.find(challenge);
    if (it == issued_.end()) return false;
    bool fresh = now - it->second <= ttl_;
    // Erased even when expired, so one recording can be taken once at most; its order_ entry stays
    // behind for sweep to drop.
    issued_.erase(it);
    return fresh;
}

std::size_t ChallengeStore::size() {
    std::lock_guard lock(mu_);
    return issued_.size();
}

void NostrAuth::record_challenge(const std::string& challenge) {
    if (!shared_challenges_) return challenges_.record(challenge, now_());
    // A failure is only logged here, while issue_challenge returns it to the caller as
    // unavailable.
    if (auto s = shared_challenges_->record(challenge); !s)
        logx::logf("Failed to record login challenge: {}", s.error().message());
}

util::Result<std::string> NostrAuth::issue_challenge() {
    auto c = GenerateChallenge();
    if (!c) return c.error();
    if (!shared_challenges_) {
        challenges_.record(*c, now_());
        return c;
    }
    if (auto s = shared_challenges_->record(*c); !s) {
        logx::logf("Failed to record login challenge: {}", s.error().message());
        return util::Error(util::Errc::unavailable, std::string(kChallengesUnavailable));
    }
    return c;
}

util::Result<bool> NostrAuth::take_challenge(const std::string& challenge) {
    if (!shared_challenges_) return challenges_.take(challenge, now_());
    auto taken = shared_challenges_->take(challenge);
    if (!taken) {
        logx::logf("Failed to check login challenge: {}", taken.error().message());
        return util::Error(util::Errc::unavailable, std::string(kChallengesUnavailable));
    }
    return taken;
}

}  // namespace auth
