/*
 * Keeps content in memory behind the content store interface, and wraps a real store or index so
 * that one chosen call fails before reaching it. Content goes through stage, write, finish,
 * make_durable and publish, and flags on the staged object let the later steps refuse content that
 * skipped an earlier one. The two wrappers ask a plan before they forward an operation, so
 * wrappers given the same plan number their operations in one sequence. They also run the plan's
 * hooks at fixed points between two steps. A wrapper does not own the inner object, which must
 * outlive it.
 */
#include "contract_support.h"

#include <cstring>

namespace storage_test {

using storage::ContentKind;

namespace {

// The live counter goes up once on construction and down once, either in publish_done() or in the
// destructor. It is held by shared pointer, so staged content may outlive the store that made it
// and still count itself out.
class MemoryStaged final : public storage::StagedContent {
public:
    MemoryStaged(ContentKind k, std::shared_ptr<std::atomic<int>> live) : kind(k), live_(std::move(live)) { ++*live_; }
    ~MemoryStaged() override {
        // Published content was already counted out: staging takes the counter from 0 to 1,
        // publishing back to 0, and the destructor must then leave it alone.
        if (!done) --*live_;
    }
    util::Status write(std::string_view data) override {
        // finish() promises that the bytes are complete, and make_durable() relies on that, so no
        // later write may change them.
        if (finished) return util::Error("write after finish");
        bytes.append(data);
        return util::ok();
    }
    util::Status finish() override {
        finished = true;
        return util::ok();
    }
    void publish_done() {
        // Tests the flag before setting it, so a repeated call does not count down twice.
        if (!done) --*live_;
        done = true;
    }

    ContentKind kind;
    std::string bytes;
    bool finished = false;
    bool durable = false;
    bool done = false;

private:
    std::shared_ptr<std::atomic<int>> live_;
};

// Shares ownership of the bytes with the store's map, so a source opened before a remove can still
// read everything afterwards.
class MemorySource final : public storage::ContentSource {
public:
    // The base class is initialised before bytes_, so the size is read while b still holds the
    // string. b must not be null.
    explicit MemorySource(std::shared_ptr<const std::string> b)
        : ContentSource(static_cast<int64_t>(b->size())), bytes_(std::move(b)) {}
    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        // An offset outside the content reads zero bytes and is not an error. The test also keeps
        // the subtraction below from wrapping round.
        if (offset < 0 || offset >= static_cast<int64_t>(bytes_->size())) return std::size_t{0};
        // With 13 bytes stored, a read of 20 at offset 6 takes min(20, 7) = 7.
        std::size_t take = std::min(n, bytes_->size() - static_cast<std::size_t>(offset));
        std::memcpy(buf, bytes_->data() + offset, take);
        return take;
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

util::Error injected() { return util::Error("injected fault"); }

// Asks the plan first and forwards second, so an injected failure leaves the inner store
// unchanged. Staged content is handed out unwrapped: its write and finish take no number and are
// not made to fail.
class FaultyContent final : public storage::ContentStore {
public:
    FaultyContent(storage::ContentStore& inner, std::shared_ptr<FaultPlan> plan) : in_(inner), plan_(std::move(plan)) {}

    util::Result<std::unique_ptr<storage::StagedContent>> stage(ContentKind kind) override {
        if (plan_->next()) return injected();
        return in_.stage(kind);
    }
    util::Status make_durable(ContentKind kind, std::span<storage::StagedContent* const> staged) override {
        if (plan_->next()) return injected();
        return in_.make_durable(kind, staged);
    }
    util::Status publish(storage::StagedContent& staged, const std::string& hash) override {
        if (plan_->next()) return injected();
        // A store that publishes ahead makes content durable as it publishes it.
        storage::StagedContent* const one[] = {&staged};
        // Goes straight to the inner store, so this extra step takes no number of its own and the
        // numbering is the same with or without publishing ahead.
        if (plan_->publish_ahead)
            if (auto s = in_.make_durable(ContentKind::chunk, one); !s) return s;
        return in_.publish(staged, hash);
    }
    util::Status sync_published(ContentKind kind) override {
        if (plan_->next()) return injected();
        return in_.sync_published(kind);
    }
    std::size_t publish_ahead() const override {
        // A plan value of 0 defers to the inner store. The question is not counted as an
        // operation.
        return plan_->publish_ahead ? plan_->publish_ahead : in_.publish_ahead();
    }
    util::Result<std::optional<std::unique_ptr<storage::ContentSource>>> open(ContentKind kind,
                                                                              const std::string& hash) override {
        if (plan_->next()) return injected();
        return in_.open(kind, hash);
    }
    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        if (plan_->next()) return injected();
        return in_.exists(kind, hash);
    }
    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        if (plan_->next()) return injected();
        // Runs before the inner store is entered, so the hook may block or use that store from
        // another thread. It is skipped when this removal is the one that fails.
        if (plan_->before_remove) plan_->before_remove(hash);
        return in_.remove(kind, hash);
    }
    util::Status for_each(ContentKind kind, const std::function<bool(const storage::StoredContent&)>& f) override {
        if (plan_->next()) return injected();
        return in_.for_each(kind, f);
    }

private:
    storage::ContentStore& in_;
    std::shared_ptr<FaultPlan> plan_;
};

// Every call counts; the failing one does nothing.
#define FAULTY(call)                      \
    if (plan_->next()) return injected(); \
    return in_.call

// The macro expands to two statements that use plan_ and in_, so it has to be the whole body of a
// method and cannot follow an unbraced if. hold_removal and lookup are written out because their
// hooks run around the inner call.
class FaultyIndex final : public storage::FileIndex {
public:
    FaultyIndex(storage::FileIndex& inner, std::shared_ptr<FaultPlan> plan) : in_(inner), plan_(std::move(plan)) {}

    // The plan can turn sharing on for an index that is not shared, but cannot turn it off.
    bool shared() const override { return plan_->shared || in_.shared(); }

    util::Status insert(const storage::FileMetadata& f, std::span<const storage::ChunkInfo> c) override {
        FAULTY(insert(f, c));
    }
    util::Result<storage::FileMetadata> add_record(const storage::FileMetadata& f) override { FAULTY(add_record(f)); }
    util::Result<storage::ReleasedContent> remove(const std::string& h, const std::string* o, bool r,
                                                  storage::Release release) override {
        FAULTY(remove(h, o, r, release));
    }
    util::Result<bool> release_if_unreferenced(ContentKind k, const std::string& h) override {
        FAULTY(release_if_unreferenced(k, h));
    }
    util::Status hold_removal(ContentKind k, const std::string& h) override {
        if (plan_->next()) return injected();
        if (plan_->before_hold) plan_->before_hold(h);
        // The result is kept while after_hold runs, and the hook runs whether the hold succeeded
        // or not. If the inner hold blocks, after_hold is delayed with it, which lets a test see
        // the wait.
        auto held = in_.hold_removal(k, h);
        if (plan_->after_hold) plan_->after_hold(h);
        return held;
    }
    util::Result<storage::SweepCount> sweep_removals(std::chrono::seconds g, int l, const RemoveFn& r) override {
        FAULTY(sweep_removals(g, l, r));
    }
    util::Result<bool> removal_pending(ContentKind k, const std::string& h) override { FAULTY(removal_pending(k, h)); }
    util::Result<std::optional<storage::FileMetadata>> lookup(const std::string& h) override {
        if (plan_->next()) return injected();
        // The row is read before the hook runs, so whatever the hook changes makes the returned
        // row stale. That is how a test places a delete between a lookup and the use of its
        // answer.
        auto row = in_.lookup(h);
        if (plan_->after_lookup) plan_->after_lookup(h);
        return row;
    }
    util::Result<std::optional<storage::FileMetadata>> lookup_record(const std::string& h,
                                                                     const std::string& o) override {
        FAULTY(lookup_record(h, o));
    }
    util::Result<std::vector<storage::ChunkInfo>> Chunks(const std::string& h) override { FAULTY(Chunks(h)); }
    util::Result<std::optional<storage::BlobInfo>> blob(const std::string& h) override { FAULTY(blob(h)); }
    util::Result<std::vector<storage::FileMetadata>> list(const std::string& o, storage::Page p) override {
        FAULTY(list(o, p));
    }
    util::Result<int64_t> count(const std::string& o) override { FAULTY(count(o)); }
    util::Result<std::vector<storage::FileMetadata>> list_public_of(const std::string& o,
                                                                    const storage::OwnerPage& p) override {
        FAULTY(list_public_of(o, p));
    }
    util::Result<std::vector<storage::FileMetadata>> list_readable(const std::string& r, storage::Page p) override {
        FAULTY(list_readable(r, p));
    }
    util::Result<int64_t> count_readable(const std::string& r) override { FAULTY(count_readable(r)); }
    util::Result<storage::OwnerStats> stats_of(const std::string& o) override { FAULTY(stats_of(o)); }
    util::Result<storage::IndexTotals> totals() override { FAULTY(totals()); }
    util::Result<bool> chunk_referenced(const std::string& h) override { FAULTY(chunk_referenced(h)); }
    util::Status set_access(const std::string& h, const std::string& o, const std::string& l) override {
        FAULTY(set_access(h, o, l));
    }
    util::Status add_blob_accesses(std::span<const storage::BlobAccessCount> c) override {
        FAULTY(add_blob_accesses(c));
    }
    util::Status set_info_hash(const std::string& h, const std::string& i) override { FAULTY(set_info_hash(h, i)); }
    util::Result<std::optional<std::string>> file_by_info_hash(const std::string& i) override {
        FAULTY(file_by_info_hash(i));
    }
    util::Result<std::vector<std::string>> InfoHashes() override { FAULTY(InfoHashes()); }
    util::Status save_torrent(const std::string& h, const storage::TorrentRecord& t) override {
        FAULTY(save_torrent(h, t));
    }
    util::Result<std::optional<storage::TorrentRecord>> load_torrent(const std::string& h) override {
        FAULTY(load_torrent(h));
    }

private:
    storage::FileIndex& in_;
    std::shared_ptr<FaultPlan> plan_;
};

#undef FAULTY

}  // namespace

util::Result<std::unique_ptr<storage::StagedContent>> MemoryContentStore::stage(ContentKind kind) {
    return std::unique_ptr<storage::StagedContent>(std::make_unique<MemoryStaged>(kind, staged_));
}

util::Status MemoryContentStore::make_durable(ContentKind, std::span<storage::StagedContent* const> staged) {
    for (auto* s : staged) {
        // The cast is unchecked, so the staged content must come from this store's stage(). An
        // unfinished item ends the loop with an error, and the items before it stay marked
        // durable.
        auto& m = static_cast<MemoryStaged&>(*s);
        if (!m.finished) return util::Error("durable before finish");
        m.durable = true;
    }
    return util::ok();
}

util::Status MemoryContentStore::publish(storage::StagedContent& staged, const std::string& hash) {
    auto& m = static_cast<MemoryStaged&>(staged);
    // The name is checked before durability, so a malformed name gets Errc::invalid whatever state
    // the content is in.
    if (!storage::is_content_name(hash)) return util::Error(util::Errc::invalid, "invalid content name");
    if (!m.durable) return util::Error("published before durable");
    std::lock_guard lock(mu_);
    // try_emplace keeps the bytes already stored under a name, and publishing a second time still
    // succeeds. The staged bytes are moved out in either case, so the staged object is empty
    // afterwards.
    published_.try_emplace({m.kind, hash}, std::make_shared<const std::string>(std::move(m.bytes)));
    m.publish_done();
    return util::ok();
}

util::Result<std::optional<std::unique_ptr<storage::ContentSource>>> MemoryContentStore::open(ContentKind kind,
                                                                                              const std::string& hash) {
    std::lock_guard lock(mu_);
    auto it = published_.find({kind, hash});
    // Missing content is a successful result holding an empty optional, which keeps it apart from
    // a failed open.
    if (it == published_.end()) return std::optional<std::unique_ptr<storage::ContentSource>>{};
    return std::optional<std::unique_ptr<storage::ContentSource>>(std::make_unique<MemorySource>(it->second));
}

util::Result<bool> MemoryContentStore::exists(ContentKind kind, const std::string& hash) {
    std::lock_guard lock(mu_);
    return published_.count({kind, hash}) > 0;
}

util::Result<bool> MemoryContentStore::remove(ContentKind kind, const std::string& hash) {
    std::lock_guard lock(mu_);
    return published_.erase({kind, hash}) > 0;
}

util::Status MemoryContentStore::for_each(ContentKind kind,
                                          const std::function<bool(const storage::StoredContent&)>& f) {
    // The list is copied under the lock and the callback runs after the lock is released, so the
    // callback may call remove() without deadlocking on mu_. Content listed here may therefore be
    // gone when the callback sees it.
    std::vector<storage::StoredContent> listed;
    {
        std::lock_guard lock(mu_);
        for (const auto& [key, bytes] : published_)
            if (key.first == kind) listed.push_back({key.second, static_cast<int64_t>(bytes->size()), {}});
    }
    for (const auto& c : listed)
        if (!f(c)) break;
    return util::ok();
}

std::unique_ptr<storage::ContentStore> faulty(storage::ContentStore& inner, std::shared_ptr<FaultPlan> plan) {
    return std::make_unique<FaultyContent>(inner, std::move(plan));
}

std::unique_ptr<storage::FileIndex> faulty(storage::FileIndex& inner, std::shared_ptr<FaultPlan> plan) {
    return std::make_unique<FaultyIndex>(inner, std::move(plan));
}

}  // namespace storage_test
