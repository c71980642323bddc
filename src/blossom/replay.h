// Authorization events already used, kept until they expire so that a replay of one is
// refused. Bounded: when every slot holds an unexpired event, a new one is refused as well
// (the caller answers busy) rather than forgetting one that could then be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace blossom {

class UsedAuthorizations {
public:
    explicit UsedAuthorizations(std::size_t capacity) : capacity_(capacity) {}
    UsedAuthorizations(const UsedAuthorizations&) = delete;
    UsedAuthorizations& operator=(const UsedAuthorizations&) = delete;

    enum class Use { first, replay, full };
    // Records event id as used until expiration (Unix seconds); events expired by now are
    // dropped first.
    Use use(const std::string& id, int64_t expiration, int64_t now);
    // Forgets a use whose request failed on the server's side, so the client may retry.
    void release(const std::string& id);

private:
    const std::size_t capacity_;
    std::mutex mu_;                                  // guards both maps
    std::unordered_map<std::string, int64_t> ids_;   // id: expiration
    std::multimap<int64_t, std::string> by_expiry_;  // the same entries, soonest first
};

}  // namespace blossom
