/*
 * Relays WebTorrent signalling between processes through Redis. Calls from the tracker become jobs
 * in a bounded queue, and one worker thread runs them as Lua scripts, which keep each swarm's peer
 * table and publish envelopes to the channel of the process holding the addressed peer. There the
 * subscription hands the envelope to deliver, which passes it to the attached callback. The worker
 * also renews the process key that the scripts take as a sign of life.
 */
#include "cluster/redis_signal.h"

#include "crypto/hash.h"
#include "log/log.h"

namespace cluster {
namespace {

// Put in front of each script below. Time comes from the Redis server, so processes with differing
// clocks agree on a peer's age. envelope must match what parse_signal_envelope reads; # counts
// bytes.
constexpr const char* kSignalLib = R"lua(
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function forget(base, id)
  redis.call('HDEL', base .. 'peers', id)
  redis.call('ZREM', base .. 'seen', id)
end
local function envelope(ih, to, text)
  return #ih .. ':' .. ih .. #to .. ':' .. to .. text
end
)lua";

// KEYS: swarm base. ARGV: peer id, process id, timeout ms, process key prefix, channel prefix,
// info hash, offers... Registers the peer (unless a live process holds its id), sends each
// offer to a different peer of another live process, and answers [peer id, process id, ...]
// of the peers the offers went to.
const RedisScript& join_script() {
    // Stale peers go first, at most 256 a call. An id held by another live process keeps its owner
    // and its time, though the caller's offers still go out. The sample is larger than the offers
    // to make up for peers passed over (the caller, those of its own process, dead ones): 5 offers
    // ask for 18 peers. It holds no peer twice, so none gets two offers. sent is raised before
    // use, so the first offer is ARGV[7], right after the six fixed arguments.
    static const RedisScript kS(std::string(kSignalLib) + R"lua(
local base, id, proc, timeout, procs, chans, ih = KEYS[1], ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4], ARGV[5], ARGV[6]
local offers = #ARGV - 6
local now = now_ms()
for _, old in ipairs(redis.call('ZRANGEBYSCORE', base .. 'seen', '-inf', '(' .. (now - timeout), 'LIMIT', 0, 256)) do
  forget(base, old)
end
local owner = redis.call('HGET', base .. 'peers', id)
if not owner or owner == proc or redis.call('EXISTS', procs .. owner) == 0 then
  redis.call('HSET', base .. 'peers', id, proc)
  redis.call('ZADD', base .. 'seen', now, id)
end
redis.call('PEXPIRE', base .. 'peers', timeout)
redis.call('PEXPIRE', base .. 'seen', timeout)
local out = {}
if offers > 0 then
  local alive = {}
  local sample = redis.call('HRANDFIELD', base .. 'peers', 2 * offers + 8, 'WITHVALUES')
  local sent = 0
  for i = 1, #sample, 2 do
    if sent >= offers then break end
    local peer, at = sample[i], sample[i + 1]
    if peer ~= id and at ~= proc then
      if alive[at] == nil then alive[at] = redis.call('EXISTS', procs .. at) == 1 end
      if alive[at] then
        sent = sent + 1
        redis.call('PUBLISH', chans .. at, envelope(ih, peer, ARGV[6 + sent]))
        table.insert(out, peer)
        table.insert(out, at)
      else
        forget(base, peer)
      end
    end
  end
end
return out
)lua");
    return kS;
}

// KEYS: swarm base. ARGV: peer id, process id.
const RedisScript& leave_script() {
    // The owner is compared so that a late leave cannot remove a peer that has since joined
    // through another process.
    static const RedisScript kS(std::string(kSignalLib) + R"lua(
if redis.call('HGET', KEYS[1] .. 'peers', ARGV[1]) == ARGV[2] then forget(KEYS[1], ARGV[1]) end
return 0
)lua");
    return kS;
}

// KEYS: swarm base. ARGV: peer id, process id, process key prefix, channel prefix, message.
// The number of processes that received it (0 when the peer is here, unknown or its process
// is gone).
const RedisScript& forward_script() {
    static const RedisScript kS(std::string(kSignalLib) + R"lua(
local at = redis.call('HGET', KEYS[1] .. 'peers', ARGV[1])
if not at or at == ARGV[2] then return 0 end
if redis.call('EXISTS', ARGV[3] .. at) == 0 then
  forget(KEYS[1], ARGV[1])
  return 0
end
return redis.call('PUBLISH', ARGV[4] .. at, ARGV[5])
)lua");
    return kS;
}

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Failures of one kind are logged once per minute, not once per message.
void log_failure(const util::Error& e) {
    static std::mutex mu;
    static std::chrono::steady_clock::time_point last;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    // One limit covers all failures logged here, whatever their text. The zero test lets the first
    // one through even if the steady clock itself reads less than a minute.
    if (now - last < std::chrono::minutes(1) && last.time_since_epoch().count() != 0) return;
    last = now;
    logx::logf("WebTorrent signalling through Redis failed: {}", e.message());
}

}  // namespace

RedisSignalRelay::RedisSignalRelay(std::shared_ptr<RedisClient> client, RedisAddress address,
                                   SignalRelayOptions options)
    : client_(std::move(client)), address_(std::move(address)), options_(std::move(options)),
      process_id_(crypto::to_hex(crypto::random_bytes(8))) {
    // The process key must exist before the first join, or other processes would take its peers
    // for dead and drop them.
    heartbeat();
    worker_ = std::thread([this] { work(); });
    SubscriptionOptions sub;
    sub.heartbeat = options_.heartbeat;
    sub.retry_pause = options_.retry_pause;
    subscription_ = std::make_unique<RedisSubscription>(
        address_, options_.prefix + "wt:chan:" + process_id_, "WebTorrent signalling",
        [this](std::string_view payload) { deliver(payload); }, nullptr, sub);
}

RedisSignalRelay::~RedisSignalRelay() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    // The worker ends before the key is deleted, since a heartbeat after that would set it again.
    // Jobs still queued are not run.
    if (worker_.joinable()) worker_.join();
    subscription_.reset();
    (void)client_->command({"DEL", options_.prefix + "wt:proc:" + process_id_});
}

void RedisSignalRelay::attach(Deliver deliver) {
    std::lock_guard lock(deliver_mu_);
    deliver_ = std::move(deliver);
}

// Waits for a delivery in progress, and afterwards the old callback is not called again. Calling
// it from inside the callback would deadlock.
void RedisSignalRelay::detach() {
    std::lock_guard lock(deliver_mu_);
    deliver_ = nullptr;
}

std::string RedisSignalRelay::base(const std::string& info_hash) const {
    // The braces are a Redis Cluster hash tag: for info hash "ab" the keys ending in
    // "wt:{ab}:peers" and "wt:{ab}:seen" fall in one slot, as a script using both needs.
    return options_.prefix + "wt:{" + info_hash + "}:";
}

void RedisSignalRelay::push(Job job) {
    {
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (queue_.size() >= options_.max_queue) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void RedisSignalRelay::joined(const std::string& info_hash, const std::string& peer_id,
                              std::vector<std::string> offers) {
    // Cut to the count first, then by size, so a too large offer is not replaced by one past the
    // limit. The join is queued even with no offers left, as it also registers the peer.
    if (offers.size() > options_.max_offers) offers.resize(options_.max_offers);
    std::erase_if(offers, [&](const std::string& t) { return t.size() > options_.max_message; });
    push({Job::Kind::join, info_hash, peer_id, std::move(offers)});
}

void RedisSignalRelay::Left(const std::string& info_hash, const std::string& peer_id) {
    push({Job::Kind::leave, info_hash, peer_id, {}});
}

void RedisSignalRelay::forward(const std::string& info_hash, const std::string& to_peer_id, std::string text) {
    if (text.size() > options_.max_message) return;
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    push({Job::Kind::forward, info_hash, to_peer_id, std::move(texts)});
}

void RedisSignalRelay::heartbeat() {
    auto r =
        client_->command({"SET", options_.prefix + "wt:proc:" + process_id_, "1", "PX", ms(3 * options_.heartbeat)});
    if (!r) log_failure(r.error());
}

void RedisSignalRelay::work() {
    auto next_beat = std::chrono::steady_clock::now() + options_.heartbeat;
    std::unique_lock lock(mu_);
    while (!stop_) {
        // Tested before the queue, so that a steady flow of jobs cannot hold up the renewal until
        // the key expires.
        if (std::chrono::steady_clock::now() >= next_beat) {
            lock.unlock();
            heartbeat();
            next_beat = std::chrono::steady_clock::now() + options_.heartbeat;
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            wake_.wait_until(lock, next_beat, [this] { return stop_ || !queue_.empty(); });
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // run waits for Redis; with the lock released, push can go on adding jobs meanwhile.
        lock.unlock();
        run(job);
        lock.lock();
    }
}

void RedisSignalRelay::run(const Job& job) {
    const std::string procs = options_.prefix + "wt:proc:", chans = options_.prefix + "wt:chan:";
    util::Result<RedisReply> r = util::Error("");
    switch (job.kind) {
        case Job::Kind::join: {
            // The order is that of ARGV in join_script, with the offers from the seventh on.
            std::vector<std::string> args{job.peer_id, process_id_, ms(options_.peer_timeout),
                                          procs,       chans,       job.info_hash};
            args.insert(args.end(), job.texts.begin(), job.texts.end());
            r = client_->eval(join_script(), {base(job.info_hash)}, args);
            if (r) {
                if (auto sent = parse_peer_process_reply(*r); !sent) log_failure(sent.error());
            }
            break;
        }
        case Job::Kind::leave:
            r = client_->eval(leave_script(), {base(job.info_hash)}, {job.peer_id, process_id_});
            break;
        case Job::Kind::forward:
            r = client_->eval(forward_script(), {base(job.info_hash)},
                              {job.peer_id, process_id_, procs, chans,
                               encode_signal_envelope({job.info_hash, job.peer_id, job.texts.front()})});
            break;
    }
    if (!r) log_failure(r.error());
}

void RedisSignalRelay::deliver(std::string_view payload) {
    // Room for the text and two ids, each with up to 12 bytes of length and colon: by default
    // 262144 + 2 * 140 = 262424 bytes.
    if (payload.size() > options_.max_message + 2 * (options_.max_id + 12)) return;
    auto e = parse_signal_envelope(payload, options_.max_id);
    if (!e) return;
    std::lock_guard lock(deliver_mu_);
    if (!deliver_) return;
    deliver_(e->info_hash, e->to_peer_id, std::move(e->text));
    ++delivered_;
}

}  // namespace cluster
