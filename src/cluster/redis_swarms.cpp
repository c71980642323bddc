#include "cluster/redis_swarms.h"

#include <algorithm>

namespace cluster {
namespace {

// Helpers of every swarm script. A peer's value is "address port"; drop removes a peer from
// each structure of its swarm, expire drops the peers whose last announce is before cutoff
// (a bounded number per call: the rest go on the next call or with the keys' expiry).
constexpr const char* kSwarmLib = R"lua(
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function address_of(v)
  return string.match(v, '^(.*) %d+$')
end
local function drop(base, id)
  local v = redis.call('HGET', base .. 'info', id)
  if v then
    local ip = address_of(v)
    if ip then redis.call('ZREM', base .. 'ip:' .. ip, id) end
    redis.call('HDEL', base .. 'info', id)
  end
  redis.call('ZREM', base .. 'seen', id)
  redis.call('SREM', base .. 'seeds', id)
end
local function expire(base, cutoff)
  local old = redis.call('ZRANGEBYSCORE', base .. 'seen', '-inf', '(' .. cutoff, 'LIMIT', 0, 256)
  for _, id in ipairs(old) do drop(base, id) end
end
)lua";

// KEYS: swarm base, registry. ARGV: peer id, address, port, seeder (1/0), event, timeout ms,
// peers per address, peers wanted, info hash.
const RedisScript& announce_script() {
    static const RedisScript kS(std::string(kSwarmLib) + R"lua(
local base, registry = KEYS[1], KEYS[2]
local id, ip, port, seeder, event = ARGV[1], ARGV[2], ARGV[3], ARGV[4] == '1', ARGV[5]
local timeout, cap, want = tonumber(ARGV[6]), tonumber(ARGV[7]), tonumber(ARGV[8])
local now = now_ms()
expire(base, now - timeout)
if event == 'stopped' then
  drop(base, id)
else
  local ipkey = base .. 'ip:' .. ip
  local v = redis.call('HGET', base .. 'info', id)
  if v and address_of(v) ~= ip then
    drop(base, id)
    v = false
  end
  if not v then
    redis.call('ZADD', ipkey, redis.call('INCR', base .. 'seq'), id)
    while redis.call('ZCARD', ipkey) > cap do
      local oldest = redis.call('ZRANGE', ipkey, 0, 0)[1]
      redis.call('ZREM', ipkey, oldest)
      drop(base, oldest)
    end
  end
  redis.call('HSET', base .. 'info', id, ip .. ' ' .. port)
  redis.call('ZADD', base .. 'seen', now, id)
  if seeder then redis.call('SADD', base .. 'seeds', id) else redis.call('SREM', base .. 'seeds', id) end
  for _, k in ipairs({'info', 'seen', 'seeds', 'seq', 'ip:' .. ip}) do redis.call('PEXPIRE', base .. k, timeout) end
  redis.call('ZADD', registry, now, ARGV[9])
end
local sample = {}
if want > 0 then sample = redis.call('HRANDFIELD', base .. 'info', want + 1, 'WITHVALUES') end
return {redis.call('SCARD', base .. 'seeds'), redis.call('HLEN', base .. 'info'), sample}
)lua");
    return kS;
}

// KEYS: swarm bases. ARGV: timeout ms. {seeders, peers} per swarm.
const RedisScript& scrape_script() {
    static const RedisScript kS(std::string(kSwarmLib) + R"lua(
local cutoff = now_ms() - tonumber(ARGV[1])
local out = {}
for _, base in ipairs(KEYS) do
  expire(base, cutoff)
  table.insert(out, redis.call('SCARD', base .. 'seeds'))
  table.insert(out, redis.call('HLEN', base .. 'info'))
end
return out
)lua");
    return kS;
}

// KEYS: registry. ARGV: timeout ms, key prefix, swarms to visit. {torrents, peers, seeders}.
const RedisScript& sweep_script() {
    static const RedisScript kS(std::string(kSwarmLib) + R"lua(
local registry, timeout, prefix = KEYS[1], tonumber(ARGV[1]), ARGV[2]
local cutoff = now_ms() - timeout
redis.call('ZREMRANGEBYSCORE', registry, '-inf', '(' .. cutoff)
local torrents, peers, seeders = 0, 0, 0
for _, ih in ipairs(redis.call('ZREVRANGE', registry, 0, tonumber(ARGV[3]) - 1)) do
  local base = prefix .. 'tracker:{' .. ih .. '}:'
  expire(base, cutoff)
  local n = redis.call('HLEN', base .. 'info')
  if n > 0 then
    torrents = torrents + 1
    peers = peers + n
    seeders = seeders + redis.call('SCARD', base .. 'seeds')
  end
end
return {torrents, peers, seeders}
)lua");
    return kS;
}

}  // namespace

std::string swarm_key_base(const std::string& prefix, const std::string& info_hash) {
    return prefix + "tracker:{" + info_hash + "}:";
}

RedisSwarms::RedisSwarms(std::shared_ptr<RedisClient> client, const config::TrackerConfig& cfg, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {
    // As the in-process tracker: peers live peer_timeout, and its clean-up drops at least
    // what is older than one clean-up interval when no timeout is set.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.peer_timeout).count();
    if (ms <= 0) ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(5)).count();
    timeout_ms_ = std::to_string(ms);
    per_ip_ = std::to_string(std::max<int64_t>(1, cfg.max_peers_per_ip));
}

util::Result<tracker::SharedSwarms::Announced> RedisSwarms::Announce(const tracker::AnnounceRequest& req,
                                                                     int64_t numwant) {
    const bool seeder = req.Left == 0 || req.Event == "completed";
    auto r = client_->eval(announce_script(), {swarm_key_base(prefix_, req.InfoHash), prefix_ + "tracker:swarms"},
                           {req.PeerID, req.IP, std::to_string(req.Port), seeder ? "1" : "0", req.Event, timeout_ms_,
                            per_ip_, std::to_string(std::max<int64_t>(0, numwant)), req.InfoHash});
    if (!r) return r.error();
    return parse_announce_reply(*r, req.PeerID, numwant);
}

util::Result<std::vector<tracker::ScrapeEntry>> RedisSwarms::scrape(const std::vector<std::string>& info_hashes) {
    if (info_hashes.empty()) return std::vector<tracker::ScrapeEntry>{};
    std::vector<std::string> keys;
    keys.reserve(info_hashes.size());
    for (const auto& h : info_hashes) keys.push_back(swarm_key_base(prefix_, h));
    auto r = client_->eval(scrape_script(), keys, {timeout_ms_});
    if (!r) return r.error();
    return parse_scrape_reply(*r, keys.size());
}

util::Result<tracker::SwarmTotals> RedisSwarms::sweep() {
    auto r = client_->eval(sweep_script(), {prefix_ + "tracker:swarms"},
                           {timeout_ms_, prefix_, std::to_string(kSweepSwarms)});
    if (!r) return r.error();
    return parse_sweep_reply(*r);
}

}  // namespace cluster
