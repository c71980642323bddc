// A bounded local copy of content read from a remote content store (an object store): each
// process keeps whole chunks and small blobs it has read in a folder of its own and serves
// them from there with sendfile. See content_cache.cpp for the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/s3/content_store.h"

namespace storage {

struct ContentCacheOptions {
    std::string dir;        // copies under <dir>/chunks and <dir>/blobs
    int64_t max_bytes = 0;  // bytes of copies kept at most
    // Content larger than this (or than max_bytes) is read from the store as it is, not
    // copied whole before its first byte is used.
    int64_t max_piece = int64_t{64} << 20;
};

struct ContentCacheStats {
    int64_t hits = 0;       // opens served by a copy
    int64_t fetches = 0;    // whole pieces fetched from the store
    int64_t shared = 0;     // opens that waited for another open's fetch of the same piece
    int64_t evictions = 0;  // copies removed to make room
    int64_t entries = 0;
    int64_t bytes = 0;
};

class CachedContentStore : public SweptContentStore {
public:
    virtual ContentCacheStats stats() const = 0;
};

// The remote store behind a cache in options.dir; the folder's copies from an earlier run are
// indexed (and each checked against its name before its first use).
util::Result<std::unique_ptr<CachedContentStore>> new_cached_content_store(std::unique_ptr<ContentStore> remote,
                                                                           ContentCacheOptions options);

}  // namespace storage
