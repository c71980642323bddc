// The proxy's cache of reassembled chunked files: the shared bounded LRU over joined blobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/lru.h"

namespace proxy {

struct CachedBlob {
    std::string Data;
    std::string MimeType;
    int64_t Size = 0;
    std::string Hash;
};

// Bounded in entries and in bytes of Data; entries older than the maximum age are misses.
using LRUCache = util::BoundedLru<CachedBlob>;

inline LRUCache::SizeOf blob_bytes() {
    return [](const CachedBlob& b) { return static_cast<int64_t>(b.Data.size()); };
}

}  // namespace proxy
