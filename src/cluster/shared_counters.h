// Counters summed over the gateway processes of a cluster, for statistics such as the
// WebSeed's: per record (an info hash, say) a Redis hash of counter name -> total. add() only
// sums into this process's buffer, so a request never waits on Redis; flush() sends the
// buffer (a background thread does so every flush_interval) and snapshot() reads every record
// back. At most max_records records exist, here and in Redis: adds that would make more are
// dropped. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/redis_client.h"
#include "util/periodic.h"

namespace cluster {

class SharedCounters {
public:
    struct Options {
        std::string name = "webseed";  // keys are "<prefix>counters:<name>[:<record>]"
        std::size_t max_records = 10000;
        std::chrono::milliseconds flush_interval{1000};
        bool start_flusher = true;   // tests call flush() themselves
        bool keep_snapshot = false;  // the flusher also reads a snapshot after each flush
    };
    using Records = CounterRecords;

    SharedCounters(std::shared_ptr<RedisClient> client, Options options, std::string prefix = "quenlow:");
    // Stops the flusher and flushes once more.
    ~SharedCounters();
    SharedCounters(const SharedCounters&) = delete;
    SharedCounters& operator=(const SharedCounters&) = delete;

    void add(const std::string& record, std::string_view counter, int64_t delta);
    // Sends what add() has summed since the last flush; on failure the sums are kept for the
    // next one.
    util::Status flush();
    // Every record's totals as Redis holds them (this process's unflushed sums not included).
    util::Result<Records> snapshot();
    // The snapshot the flusher read last (keep_snapshot), without a round trip; empty before
    // the first.
    Records last_snapshot();

private:
    // One pass of the flusher: flush, then the snapshot when kept.
    void flusher();

    std::shared_ptr<RedisClient> client_;
    const Options options_;
    const std::string index_;  // set of record names
    std::mutex mu_;            // guards pending_; never held during a round trip
    Records pending_;
    Records last_;                  // guarded by mu_
    std::mutex flush_mu_;           // one flush at a time, so a failed batch is put back in order
    util::PeriodicWorker flusher_;  // declared last: stopped before the rest goes
};

}  // namespace cluster
