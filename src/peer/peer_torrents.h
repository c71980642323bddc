// The torrents the peer wire seeds: from an info hash to the stored file, its geometry and the
// info dictionary clients ask for with ut_metadata. Only files anyone may read are seeded,
// the same as the WebSeed serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "catalog/catalog.h"
#include "util/result.h"

namespace storage {
class Backend;
}

namespace peer {

struct Torrent {
    std::string info_hash;  // 20 raw bytes
    std::string info;       // the bencoded info dictionary, whose SHA-1 is info_hash
    int64_t size = 0;
    int64_t piece_length = 0;
    uint32_t pieces = 0;
    catalog::FileRecord record;  // what sending the content needs
};

// A stored file's torrent as the wire serves it. Errors: "peer: <file>: no torrent",
// "peer: <file>: torrent does not match its info hash" or the metainfo error.
util::Result<Torrent> describe_torrent(const catalog::FileRecord& record);

// Looks torrents up; may block (the database), so callers run it on the blocking pool.
class Torrents {
public:
    virtual ~Torrents() = default;
    // Null when no readable file has a torrent with this info hash (20 raw bytes).
    virtual std::shared_ptr<const Torrent> find(const std::string& info_hash) = 0;
    // The same for a torrent named by SHA-1("req2" + info hash), as an encrypted handshake
    // names it.
    virtual std::shared_ptr<const Torrent> find_obfuscated(const std::string& obfuscated) = 0;
};

// Torrents of the catalog, the last `capacity` found (and not found) kept for `ttl`, so a
// swarm's connections cost one lookup and a deleted or re-published file is seen within ttl.
class CatalogTorrents final : public Torrents {
public:
    CatalogTorrents(std::shared_ptr<storage::Backend> store, std::shared_ptr<catalog::MetadataStore> records,
                    std::size_t capacity, std::chrono::seconds ttl);
    CatalogTorrents(const CatalogTorrents&) = delete;
    CatalogTorrents& operator=(const CatalogTorrents&) = delete;
    std::shared_ptr<const Torrent> find(const std::string& info_hash) override;
    // From an index of every stored info hash, read again on a miss at most every 10 s.
    std::shared_ptr<const Torrent> find_obfuscated(const std::string& obfuscated) override;

private:
    std::shared_ptr<const Torrent> lookup(const std::string& hex);
    void index(const std::string& info_hash);

    struct Entry {
        std::shared_ptr<const Torrent> torrent;  // null: not found
        std::chrono::steady_clock::time_point expires;
        std::list<std::string>::iterator age;
    };
    std::shared_ptr<storage::Backend> store_;
    std::shared_ptr<catalog::MetadataStore> records_;
    const std::size_t capacity_;
    const std::chrono::seconds ttl_;
    std::mutex mu_;  // guards entries_ and ages_; held for no lookup
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // most recently used first

    std::mutex index_mu_;  // guards the obfuscated index; never held with mu_ nor for a lookup
    std::unordered_map<std::string, std::string> obfuscated_;  // SHA-1("req2" + hash) to the hash (raw)
    std::chrono::steady_clock::time_point indexed_at_{};
    bool indexing_ = false;
};

}  // namespace peer
