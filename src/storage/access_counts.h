// Blob downloads counted in memory and written to the index in batches, so a read never waits
// on a write. At most one flush interval of counts is lost on a crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "storage/file_index.h"
#include "util/periodic.h"
#include "util/result.h"

namespace storage {

class AccessCounts {
public:
    using Writer = std::function<util::Status(std::span<const BlobAccessCount>)>;

    // Writes what was gathered every interval and at stop(); at most capacity distinct blobs
    // wait in memory: a new one beyond that wakes the writer and is not counted.
    AccessCounts(Writer write, std::chrono::milliseconds interval, std::size_t capacity);
    ~AccessCounts();
    AccessCounts(const AccessCounts&) = delete;
    AccessCounts& operator=(const AccessCounts&) = delete;

    void add(const std::string& blob_hash);
    // Writes what is pending now, on the calling thread.
    util::Status flush();
    // Ends the writer thread after a last flush; later add() calls are dropped. Idempotent.
    void stop();

private:
    const Writer write_;
    const std::chrono::milliseconds interval_;
    const std::size_t capacity_;
    std::mutex mu_;  // guards pending_, dropped_, stopping_
    std::unordered_map<std::string, int64_t> pending_;
    int64_t dropped_ = 0;
    bool stopping_ = false;
    std::mutex flush_mu_;          // one batch at a time, so batches reach the index in order
    util::PeriodicWorker writer_;  // declared last: stopped before the rest goes
};

}  // namespace storage
