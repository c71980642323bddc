/*
 * Counts holds per content key and ties a hold to a source, so the key stays counted while the
 * source lives. hold() raises counts under mu_, a Hold's destructor lowers them through release(),
 * and held() copies out the keys still counted. A ContentHolds must outlive its Holds, which point
 * back to it.
 */
#include "storage/holds.h"

namespace storage {
namespace {

class Held final : public ContentSource {
public:
    // The base is initialised before inner_, so size() is read before inner is moved from.
    Held(std::unique_ptr<ContentSource> inner, ContentHolds::Hold hold)
        : ContentSource(inner->size()), inner_(std::move(inner)), hold_(std::move(hold)) {}

    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        return inner_->read_at(buf, n, offset);
    }
    int native_fd() const override { return inner_->native_fd(); }
    util::Result<LocalSpan> local_span(int64_t offset, int64_t length) override {
        return inner_->local_span(offset, length);
    }
    void will_read(int64_t offset, int64_t length) override { inner_->will_read(offset, length); }

private:
    std::unique_ptr<ContentSource> inner_;
    ContentHolds::Hold hold_;
};

}  // namespace

ContentHolds::Hold& ContentHolds::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // Without this the keys held so far would be overwritten and their counts never fall.
        release();
        owner_ = o.owner_;
        keys_ = std::move(o.keys_);
        o.owner_ = nullptr;
    }
    return *this;
}

void ContentHolds::Hold::release() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    // With two holds on a key, the first release takes 2 to 1 and the second erases the entry, so
    // held() stops listing it.
    for (const auto& k : keys_)
        if (auto it = owner_->counts_.find(k); it != owner_->counts_.end() && --it->second == 0)
            owner_->counts_.erase(it);
    owner_ = nullptr;
    keys_.clear();
}

ContentHolds::Hold ContentHolds::hold(std::vector<Key> keys) {
    std::lock_guard lock(mu_);
    // A new key starts from 0; one repeated in keys is counted, and later released, once per
    // occurrence.
    for (const auto& k : keys) ++counts_[k];
    return Hold(this, std::move(keys));
}

std::vector<ContentHolds::Key> ContentHolds::held() const {
    std::lock_guard lock(mu_);
    std::vector<Key> out;
    out.reserve(counts_.size());
    for (const auto& [k, n] : counts_) out.push_back(k);
    return out;
}

std::unique_ptr<ContentSource> held_source(std::unique_ptr<ContentSource> source, ContentHolds::Hold hold) {
    return std::make_unique<Held>(std::move(source), std::move(hold));
}

}  // namespace storage
