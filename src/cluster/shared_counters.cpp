#include "cluster/shared_counters.h"

#include <vector>

#include "log/log.h"

namespace cluster {
namespace {

// KEYS: index. ARGV: key prefix of records, max records, then (record, counter, delta)...
const RedisScript& add_script() {
    static const RedisScript kS(R"lua(
local index, prefix, cap = KEYS[1], ARGV[1], tonumber(ARGV[2])
for i = 3, #ARGV, 3 do
  local record = ARGV[i]
  if redis.call('SISMEMBER', index, record) == 1 or redis.call('SCARD', index) < cap then
    redis.call('SADD', index, record)
    redis.call('HINCRBY', prefix .. record, ARGV[i + 1], ARGV[i + 2])
  end
end
return 1
)lua");
    return kS;
}

// KEYS: index. ARGV: key prefix of records.
const RedisScript& snapshot_script() {
    static const RedisScript kS(R"lua(
local out = {}
for _, record in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  table.insert(out, record)
  table.insert(out, redis.call('HGETALL', ARGV[1] .. record))
end
return out
)lua");
    return kS;
}

constexpr std::size_t kBatch = 500;  // (record, counter, delta) triples per script call

}  // namespace

SharedCounters::SharedCounters(std::shared_ptr<RedisClient> client, Options options, std::string prefix)
    : client_(std::move(client)), options_(std::move(options)), index_(prefix + "counters:" + options_.name) {
    if (options_.start_flusher) flusher_.start(options_.flush_interval, [this] { flusher(); });
}

SharedCounters::~SharedCounters() {
    flusher_.stop();
    (void)flush();
}

void SharedCounters::flusher() {
    if (auto s = flush(); !s)
        logx::logf("Warning: shared counters {} not sent: {}", options_.name, s.error().message());
    if (options_.keep_snapshot)
        if (auto snap = snapshot()) {
            std::lock_guard guard(mu_);
            last_ = std::move(*snap);
        }
}

SharedCounters::Records SharedCounters::last_snapshot() {
    std::lock_guard lock(mu_);
    return last_;
}

void SharedCounters::add(const std::string& record, std::string_view counter, int64_t delta) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(record);
    if (it == pending_.end()) {
        // At the limit new records are dropped, while those already pending keep counting.
        if (pending_.size() >= options_.max_records) return;
        it = pending_.emplace(record, std::map<std::string, int64_t>{}).first;
    }
    it->second[std::string(counter)] += delta;
}

util::Status SharedCounters::flush() {
    std::lock_guard flushing(flush_mu_);
    Records batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
    }
    std::vector<std::string> args;
    auto send = [&]() -> util::Status {
        if (args.size() <= 2) return util::ok();
        auto r = client_->eval(add_script(), {index_}, args);
        args.resize(2);
        if (!r) return r.error();
        return util::ok();
    };
    args = {index_ + ":", std::to_string(options_.max_records)};
    util::Status status = util::ok();
    for (auto it = batch.begin(); it != batch.end() && status;) {
        for (const auto& [counter, delta] : it->second) {
            args.push_back(it->first);
            args.push_back(counter);
            args.push_back(std::to_string(delta));
        }
        ++it;
        if ((args.size() - 2) / 3 >= kBatch || it == batch.end()) {
            status = send();
            // What was sent is gone from the batch; what was not is put back below.
            if (status) batch.erase(batch.begin(), it);
        }
    }
    if (!status) {
        std::lock_guard lock(mu_);
        for (auto& [record, counters] : batch) {
            auto slot = pending_.find(record);
            if (slot == pending_.end()) {
                if (pending_.size() >= options_.max_records) continue;
                slot = pending_.emplace(record, std::map<std::string, int64_t>{}).first;
            }
            for (auto& [counter, delta] : counters) slot->second[counter] += delta;
        }
    }
    return status;
}

util::Result<SharedCounters::Records> SharedCounters::snapshot() {
    auto r = client_->eval(snapshot_script(), {index_}, {index_ + ":"});
    if (!r) return r.error();
    return parse_counters_reply(*r);
}

}  // namespace cluster
