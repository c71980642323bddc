// The info hashes of stored torrents, held in memory so the tracker checks an announce without
// a database look-up. Torrents uploaded through this process are known at once (the gateway's
// upload records); the stored set is read when the object is made and read again on the blocking
// pool once a refresh period has passed and a look-up comes, which takes in uploads through
// other processes and drops deleted files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace storage {
class Backend;
}

namespace catalog {

class MetadataStore;

class KnownInfoHashes : public std::enable_shared_from_this<KnownInfoHashes> {
public:
    static std::shared_ptr<KnownInfoHashes> load(std::shared_ptr<storage::Backend> store,
                                                 std::shared_ptr<const MetadataStore> records,
                                                 std::chrono::milliseconds refresh = std::chrono::seconds(5));
    KnownInfoHashes(const KnownInfoHashes&) = delete;
    KnownInfoHashes& operator=(const KnownInfoHashes&) = delete;

    // Never waits on the database.
    bool has(const std::string& info_hash);
    // Reads the stored set now (blocking).
    void reload();

private:
    KnownInfoHashes(std::shared_ptr<storage::Backend> store, std::shared_ptr<const MetadataStore> records,
                    std::chrono::milliseconds refresh);
    void refresh_when_due();

    std::shared_ptr<storage::Backend> store_;
    std::shared_ptr<const MetadataStore> records_;
    const std::chrono::milliseconds refresh_;
    std::shared_mutex mu_;  // guards stored_
    std::unordered_set<std::string> stored_;
    std::atomic<int64_t> due_ns_{0};  // steady clock time of the next reload
    std::atomic<bool> reloading_{false};
};

}  // namespace catalog
