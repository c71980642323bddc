// Implementations of the storage interfaces for the contract tests: content in memory, and
// wrappers that make the Nth operation of a shared plan fail; the record of one implementation
// under contract.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fs_fixtures.h"
#include "storage/content_store.h"
#include "storage/file_index.h"

namespace storage_test {

// One implementation under contract: its name in the test names, how to make one over a fresh
// directory, and whether the service it needs is there.
template <class Made>
struct Impl {
    const char* name;
    std::function<Made(testsupport::TempDir&)> make;
    bool (*available)() = [] { return true; };
};

class MemoryContentStore final : public storage::ContentStore {
public:
    util::Result<std::unique_ptr<storage::StagedContent>> stage(storage::ContentKind kind) override;
    util::Status make_durable(storage::ContentKind, std::span<storage::StagedContent* const>) override;
    util::Status publish(storage::StagedContent& staged, const std::string& hash) override;
    util::Status sync_published(storage::ContentKind) override { return util::ok(); }
    util::Result<std::optional<std::unique_ptr<storage::ContentSource>>> open(storage::ContentKind kind,
                                                                              const std::string& hash) override;
    util::Result<bool> exists(storage::ContentKind kind, const std::string& hash) override;
    util::Result<bool> remove(storage::ContentKind kind, const std::string& hash) override;
    util::Status for_each(storage::ContentKind kind,
                          const std::function<bool(const storage::StoredContent&)>& f) override;

    // Staged content not yet published or discarded.
    int staged() const { return staged_->load(); }

private:
    using Key = std::pair<storage::ContentKind, std::string>;
    std::mutex mu_;
    std::map<Key, std::shared_ptr<const std::string>> published_;
    std::shared_ptr<std::atomic<int>> staged_ = std::make_shared<std::atomic<int>>(0);
};

// Counts the operations of every wrapper sharing it; the one numbered fail_at (from 1) fails.
struct FaultPlan {
    int fail_at = 0;  // 0: none
    std::atomic<int> seen{0};
    bool next() { return ++seen == fail_at; }
    // Called after each index lookup has read its row, on the looking-up thread.
    std::function<void(const std::string& file_hash)> after_lookup;
    // The wrapped index says other processes share it.
    bool shared = false;
    // What the wrapped content store answers to publish_ahead(); 0: the inner store's answer.
    // Not 0: publishing makes the content durable first, as an object store's PUT does.
    std::size_t publish_ahead = 0;
    // Called before a content removal goes to the store, and around a hold of a pending
    // removal, on the calling thread.
    std::function<void(const std::string&hash)> before_remove, before_hold, after_hold;
};

std::unique_ptr<storage::ContentStore> faulty(storage::ContentStore& inner, std::shared_ptr<FaultPlan> plan);
std::unique_ptr<storage::FileIndex> faulty(storage::FileIndex& inner, std::shared_ptr<FaultPlan> plan);

}  // namespace storage_test
