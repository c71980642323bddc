/*
 * Claims the right to announce a batch of torrents and returns the info hashes this process now
 * holds. One Lua script handles the whole batch in a single round trip, and Redis runs it without
 * interleaving other commands, so two processes cannot both take a free key. The same call renews
 * leases already held, so a holder must repeat it before ttl runs out.
 */
#include "cluster/redis_dht_leases.h"

#include "crypto/hash.h"

namespace cluster {
namespace {

// KEYS: lease keys. ARGV: owner, ttl ms. 1 per key held by owner afterwards, else 0.
const RedisScript& claim_script() {
    // Built on the first call and kept, so the SHA-1 is computed once. For a free key, an own key
    // and another's key it answers {1, 1, 0}.
    static const RedisScript kS(R"lua(
local out = {}
for i, k in ipairs(KEYS) do
  local holder = redis.call('GET', k)
  if not holder then
    redis.call('SET', k, ARGV[1], 'PX', ARGV[2])
    out[i] = 1
  elseif holder == ARGV[1] then
    redis.call('PEXPIRE', k, ARGV[2])
    out[i] = 1
  else
    out[i] = 0
  end
end
return out
)lua");
    return kS;
}

}  // namespace

// Owners must differ between processes, because the script treats an equal name as its own lease.
// The random one is 8 bytes, 16 hex characters.
RedisAnnounceLeases::RedisAnnounceLeases(std::shared_ptr<RedisClient> client, std::string owner, std::string prefix)
    : client_(std::move(client)), owner_(owner.empty() ? crypto::to_hex(crypto::random_bytes(8)) : std::move(owner)),
      prefix_(std::move(prefix)) {}

util::Result<std::vector<std::string>> RedisAnnounceLeases::claim(const std::vector<std::string>& info_hashes,
                                                                  std::chrono::milliseconds ttl) {
    if (info_hashes.empty()) return std::vector<std::string>{};
    std::vector<std::string> keys;
    keys.reserve(info_hashes.size());
    for (const auto& h : info_hashes) keys.push_back(prefix_ + "dht:lease:" + h);
    // Redis refuses an expiry of zero, so the ttl is at least 1 ms.
    auto r = client_->eval(claim_script(), keys, {owner_, std::to_string(std::max<int64_t>(1, ttl.count()))});
    if (!r) return r.error();
    // Answers are matched to hashes by position, so the counts must agree.
    if (r->type != RedisReply::Type::array || r->elements.size() != info_hashes.size())
        return util::Error("unexpected Redis reply to a DHT lease claim");
    std::vector<std::string> held;
    for (std::size_t i = 0; i < info_hashes.size(); ++i) {
        if (r->elements[i].type != RedisReply::Type::integer)
            return util::Error("unexpected Redis reply to a DHT lease claim");
        if (r->elements[i].integer == 1) held.push_back(info_hashes[i]);
    }
    return held;
}

}  // namespace cluster
