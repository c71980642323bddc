/*
 * Keeps rate-limit buckets and one-time login challenges in Redis, changing each through a Lua
 * script so that processes cannot interleave their steps. RedisBuckets::take fetches several
 * tokens in one trip, uses one for the current call and lets keep hold the rest in memory, where
 * take_reserved spends them without a trip. RedisChallenges::record stores a challenge key
 * together with an entry in a pending set, and its take removes both.
 */
#include "cluster/redis_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "crypto/hash.h"

namespace cluster {
namespace {

// KEYS: bucket. ARGV: rate per second, capacity, key lifetime in ms, tokens wanted. Takes as
// many whole tokens as there are, up to those wanted, and answers {taken, fill left}.
const RedisScript& take_script() {
    // A bucket without a hash starts full. With rate 2, capacity 10 and 3 tokens stored 1500 ms
    // ago, it refills to 3 + 1.5 * 2 = 6; 4 wanted leaves 2. The time moves only forward, so a
    // clock set back adds nothing. The fill is returned as text because Redis cuts Lua numbers in
    // a reply to integers.
    static const RedisScript kS(R"lua(
local rate, cap = tonumber(ARGV[1]), tonumber(ARGV[2])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local b = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens, at = tonumber(b[1]), tonumber(b[2])
if not tokens or not at then tokens, at = cap, now end
if now > at then
  tokens = math.min(cap, tokens + (now - at) / 1000 * rate)
  at = now
end
local taken = math.min(tonumber(ARGV[4]), math.floor(tokens))
if taken < 0 then taken = 0 end
tokens = tokens - taken
redis.call('HSET', KEYS[1], 'tokens', string.format('%.17g', tokens), 'at', at)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return {taken, string.format('%.17g', tokens)}
)lua");
    return kS;
}

// KEYS: challenge, pending set. ARGV: challenge, ttl in seconds, capacity.
const RedisScript& record_script() {
    // Entries older than ttl leave the set first, so they do not count towards the capacity. NX
    // means that a challenge recorded twice gets no second entry. When the set is over capacity,
    // the lowest scores are popped; ZPOPMIN answers member and score in turn, hence the step of 2.
    // The keys to delete are built from KEYS[1] with the challenge cut off its end, so that key
    // must end with ARGV[1].
    static const RedisScript kS(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local ttl, cap = tonumber(ARGV[2]), tonumber(ARGV[3])
-- Scores are the times challenges were handed out, in microsecond steps: the milliseconds, then a counter that keeps
-- the order of challenges issued within one millisecond.
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. ((now - ttl * 1000) * 1000))
if redis.call('SET', KEYS[1], '1', 'NX', 'EX', ttl) then
  local seq = redis.call('INCR', KEYS[2] .. ':seq') % 1000
  redis.call('ZADD', KEYS[2], now * 1000 + seq, ARGV[1])
end
local over = redis.call('ZCARD', KEYS[2]) - cap
if over > 0 then
  local prefix = string.sub(KEYS[1], 1, #KEYS[1] - #ARGV[1])
  local popped = redis.call('ZPOPMIN', KEYS[2], over)
  for i = 1, #popped, 2 do
    if popped[i] ~= ARGV[1] then redis.call('DEL', prefix .. popped[i]) end
  end
end
redis.call('EXPIRE', KEYS[2], ttl)
redis.call('EXPIRE', KEYS[2] .. ':seq', ttl)
return 1
)lua");
    return kS;
}

// KEYS: challenge, pending set. ARGV: challenge. 1 when it was pending.
const RedisScript& take_challenge_script() {
    // Reading and deleting happen together, so of two takes of one challenge only the first gets
    // 1. Removing the set entry frees its place in the capacity.
    static const RedisScript kS(R"lua(
local v = redis.call('GETDEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
if v then return 1 end
return 0
)lua");
    return kS;
}

// Accepts bytes 0x21 to 0x7E, so a space is refused, as is an empty key.
bool plain(const std::string& key) {
    if (key.empty() || key.size() > 64) return false;
    for (unsigned char c : key)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

std::string bucket_key(const std::string& prefix, std::string_view limit_class, const std::string& key) {
    std::string out = prefix + "rate:" + std::string(limit_class) + ":";
    return out + (plain(key) ? key : "h:" + crypto::sha256_hex(key));
}

RedisBuckets::RedisBuckets(std::shared_ptr<RedisClient> client, std::string prefix, ReserveOptions reserve)
    : client_(std::move(client)), prefix_(std::move(prefix)), reserve_(reserve) {}

// With the default options a capacity of 160 gives 10, 5000 gives 312 cut to 64, and 10 gives 0
// raised to 1. A batch of 1 leaves nothing to keep in memory.
int64_t RedisBuckets::batch(int capacity) const {
    return std::clamp<int64_t>(capacity / reserve_.capacity_share, 1, reserve_.max_batch);
}

std::optional<double> RedisBuckets::take_reserved(std::string_view limit_class, const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = reserves_.find(bucket_key(prefix_, limit_class, key));
    if (it == reserves_.end()) return std::nullopt;
    Reserve& r = it->second;
    // A spent or expired reserve is removed when it is looked up, and the empty answer means that
    // no token was taken.
    if (r.tokens <= 0 || now >= r.until) {
        reserves_.erase(it);
        return std::nullopt;
    }
    --r.tokens;
    // This is the fill recorded with the last batch; it does not fall as the reserve is spent.
    return r.fill;
}

void RedisBuckets::keep(const std::string& bucket, int64_t tokens, double fill) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // The sweep over all reserves runs only when the map is full and the bucket is new. A bucket
    // already present can be topped up at any size.
    if (reserves_.size() >= reserve_.max_buckets && !reserves_.contains(bucket)) {
        std::erase_if(reserves_, [&](const auto& e) { return e.second.tokens <= 0 || now >= e.second.until; });
        if (reserves_.size() >= reserve_.max_buckets) return;  // the tokens go unused: never more than the limit
    }
    // Takes that ran at once each brought a batch: all of them are spent before the next trip.
    Reserve& r = reserves_[bucket];
    // Leftovers past their lifetime are dropped before the new tokens are added. With 3 left and 9
    // arriving, the reserve becomes 12 while it is still valid, and 9 once it has expired.
    if (now >= r.until) r.tokens = 0;
    r.tokens += tokens;
    r.fill = fill;
    r.until = now + reserve_.lifetime;
}

util::Result<std::optional<double>> RedisBuckets::take(std::string_view limit_class, const std::string& key,
                                                       double rate, int capacity) {
    const std::string bucket = bucket_key(prefix_, limit_class, key);
    // Past the time an empty bucket takes to fill, it is full: the key may go. A second of
    // slack keeps a bucket that refills as it expires.
    const double fill_ms = rate > 0 ? capacity / rate * 1000.0 : 3600.0 * 1000.0;
    // Capacity 10 at rate 2 fills in 5000 ms, so the key lives 6000 ms. The lifetime is capped at
    // one day plus the second of slack.
    const auto life_ms = static_cast<long long>(std::ceil(std::min(fill_ms, 86400.0 * 1000.0))) + 1000;
    char rate_text[32];
    // to_chars gives the shortest text that reads back as the same double, whatever the locale. It
    // writes no terminating zero, so the string is built up to end.
    auto [end, ec] = std::to_chars(rate_text, rate_text + sizeof rate_text, rate);
    (void)ec;
    const int64_t want = batch(capacity);
    auto r = client_->eval(
        take_script(), {bucket},
        {std::string(rate_text, end), std::to_string(capacity), std::to_string(life_ms), std::to_string(want)});
    if (!r) return r.error();
    int64_t taken = 0;
    auto fill = parse_take_reply(*r, &taken);
    // One token belongs to this call, so a batch of 10 keeps 9. An error or an empty fill keeps
    // nothing.
    if (fill && *fill && taken > 1) keep(bucket, std::min(taken, want) - 1, **fill);
    return fill;
}

// The ttl is at least 1 because Redis refuses an expiry of zero. Both numbers are stored as text,
// the form in which each record sends them.
RedisChallenges::RedisChallenges(std::shared_ptr<RedisClient> client, std::chrono::seconds ttl, std::size_t capacity,
                                 std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)),
      ttl_s_(std::to_string(std::max<long long>(1, ttl.count()))), capacity_(std::to_string(capacity)) {}

util::Status RedisChallenges::record(const std::string& challenge) {
    // The challenge comes last in the first key because the script relies on that to find the keys
    // of the entries it evicts.
    auto r = client_->eval(record_script(), {prefix_ + "challenge:" + challenge, prefix_ + "challenges"},
                           {challenge, ttl_s_, capacity_});
    if (!r) return r.error();
    return util::ok();
}

util::Result<bool> RedisChallenges::take(const std::string& challenge) {
    // Challenges are made here as 32 hex characters; anything else was never issued.
    if (challenge.size() != 32 || challenge.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    // The script works on both keys at once, so a challenge cannot stay in the pending set after
    // its key is taken.
    auto r = client_->eval(take_challenge_script(), {prefix_ + "challenge:" + challenge, prefix_ + "challenges"},
                           {challenge});
    if (!r) return r.error();
    if (r->type != RedisReply::Type::integer) return util::Error("unexpected Redis reply to a challenge take");
    // A 0 covers a challenge that was never recorded, has expired, was evicted or was already
    // taken; the caller cannot tell these apart.
    return r->integer == 1;
}

}  // namespace cluster
