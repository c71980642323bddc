// Content this process is reading or writing, counted so that its pending removal can be put
// off while it is in use (see Backend::RenewHolds).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/content_store.h"

namespace storage {

class ContentHolds {
public:
    using Key = std::pair<ContentKind, std::string>;

    // Holds its content until it goes; an empty one holds nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(ContentHolds* owner, std::vector<Key> keys) : owner_(owner), keys_(std::move(keys)) {}
        Hold(Hold&& o) noexcept : owner_(o.owner_), keys_(std::move(o.keys_)) { o.owner_ = nullptr; }
        Hold& operator=(Hold&& o) noexcept;
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        void release();
        ContentHolds* owner_ = nullptr;
        std::vector<Key> keys_;
    };

    ContentHolds() = default;
    ContentHolds(const ContentHolds&) = delete;
    ContentHolds& operator=(const ContentHolds&) = delete;

    Hold hold(std::vector<Key> keys);
    // What is held now, each once.
    std::vector<Key> held() const;

private:
    mutable std::mutex mu_;  // guards counts_; taken last
    std::map<Key, int> counts_;
};

// source with hold kept as long as it is.
std::unique_ptr<ContentSource> held_source(std::unique_ptr<ContentSource> source, ContentHolds::Hold hold);

}  // namespace storage
