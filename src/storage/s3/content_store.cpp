// Content as objects in an S3 bucket: <prefix>blobs/<hash> and <prefix>chunks/<hash>.
//
// Staged content up to one part is held in memory and written under its hash by one PUT
// that the store checks against the hash and refuses when the name is taken (If-None-Match),
// so an object under a hash never holds other bytes. Larger content goes part by part into a
// multipart upload under <prefix>staging/<random>, completed when the last byte is written and
// copied under its hash on publish (in parts when it is larger than one copy may be, so content
// of any size publishes). Memory per staged content is at most three parts: two
// uploading, one filling. Staging objects and multipart uploads left by a process that died
// are removed by the sweep once they are older than the grace period. A staging in progress
// has a lease, an empty object <prefix>staging-leases/<random> its writer's process writes
// again well within every grace period: the sweep of any process leaves a staging whose lease
// is fresh, however long ago it began.
//
// Requests made ahead of their caller (multipart parts, the next read window) run on the I/O
// pool, whose threads keep their connections open.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "crypto/hash.h"
#include "storage/io_pool.h"
#include "storage/renditions.h"
#include "storage/s3/client.h"
#include "storage/s3/content_store.h"

namespace storage {
namespace {

// A sequential reader is served in windows of this size, the next one fetched while it reads
// the current one: two windows per open source at most.
constexpr std::size_t kReadWindow = 2 << 20;
// The least a read outside the planned range fetches, so small reads do not each cost a request.
constexpr std::size_t kMinFetch = 256 << 10;
// Parts of one staged content uploaded at once; with the one being filled, memory per staged
// content is this many parts plus one.
constexpr std::size_t kPartsInFlight = 2;

// One ranged GET, possibly still running on the pool.
struct Fetch {
    int64_t start = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool cancelled = false;  // the reader did not wait for a fetch still queued
    bool done = false;
    std::string bytes;
    std::optional<util::Error> error;
};

class S3Source final : public ContentSource {
public:
    S3Source(std::shared_ptr<S3Client> client, std::shared_ptr<IoPool> pool, std::string key, int64_t size)
        : ContentSource(size), client_(std::move(client)), pool_(std::move(pool)), key_(std::move(key)) {}

    void will_read(int64_t offset, int64_t length) override {
        std::lock_guard lock(mu_);
        plan_start_ = std::clamp<int64_t>(offset, 0, size());
        plan_end_ = std::clamp<int64_t>(offset + std::max<int64_t>(length, 0), plan_start_, size());
        // The first window is on its way before the first read.
        if (plan_end_ > plan_start_ && !holds(plan_start_) && !(ahead_ && ahead_->start == plan_start_))
            ahead_ = start(plan_start_, fetch_size(plan_start_, 0));
    }

    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        if (offset >= size() || n == 0) return std::size_t{0};
        n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size() - offset));
        std::lock_guard lock(mu_);
        // A large read outside any plan goes straight into the caller's buffer.
        if (n >= kReadWindow && !planned(offset) && !holds(offset)) return client_->get_range(key_, offset, buf, n);
        std::size_t done = 0;
        while (done < n) {
            const int64_t at = offset + static_cast<int64_t>(done);
            if (!holds(at)) {
                const bool continues = !window_.empty() && at == window_end();
                if (auto s = fill(at, n - done, continues); !s) return s.error();
                in_plan_ = planned(at);
            }
            // A reader inside its planned range, or one reading on where the last window
            // ended, gets the next window fetched while it reads this one.
            const int64_t next = window_end();
            const bool wanted = in_plan_ ? planned(next) : sequential_ && next < size();
            if (wanted && !ahead_ && !IoPool::on_pool_thread()) ahead_ = start(next, fetch_size(next, 0));
            const auto from = static_cast<std::size_t>(at - window_start_);
            const std::size_t take = std::min(n - done, window_.size() - from);
            std::copy_n(window_.data() + from, take, buf + done);
            done += take;
        }
        return done;
    }

private:
    int64_t window_end() const { return window_start_ + static_cast<int64_t>(window_.size()); }
    bool holds(int64_t offset) const { return !window_.empty() && offset >= window_start_ && offset < window_end(); }
    bool planned(int64_t offset) const { return offset >= plan_start_ && offset < plan_end_; }
    // Where a fetch from offset stops: the end of the planned range, else of the object.
    int64_t limit(int64_t offset) const { return planned(offset) ? plan_end_ : size(); }
    std::size_t fetch_size(int64_t offset, std::size_t asked) const {
        const std::size_t want = planned(offset) || sequential_ ? kReadWindow : std::max(asked, kMinFetch);
        return static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(want), limit(offset) - offset));
    }

    // Makes the window hold offset: from the fetch ahead when it starts there, else by a GET.
    util::Status fill(int64_t offset, std::size_t n, bool continues) {
        if (ahead_ && ahead_->start == offset) {
            auto f = std::move(ahead_);
            std::unique_lock lock(f->mu);
            // A fetch still waiting for a pool thread is dropped: the GET below is no slower.
            if (!f->started) f->cancelled = true;
            f->cv.wait(lock, [&] { return f->done || f->cancelled; });
            if (f->done && !f->error && !f->bytes.empty()) {
                window_ = std::move(f->bytes);
                window_start_ = f->start;
                return util::ok();
            }
            // A failed fetch ahead is tried again below, with the retries of a plain read.
        }
        ahead_.reset();
        sequential_ = continues;
        std::string bytes(fetch_size(offset, n), '\0');
        auto got = client_->get_range(key_, offset, bytes.data(), bytes.size());
        if (!got) {
            window_.clear();
            return got.error();
        }
        bytes.resize(*got);
        if (bytes.empty()) return util::Error("get " + key_ + ": object shorter than its size");
        window_ = std::move(bytes);
        window_start_ = offset;
        return util::ok();
    }

    // Fetches want bytes from offset on the pool; the source may be gone when it ends.
    std::shared_ptr<Fetch> start(int64_t offset, std::size_t want) {
        auto f = std::make_shared<Fetch>();
        f->start = offset;
        pool_->post([f, client = client_, key = key_, want] {
            {
                std::lock_guard lock(f->mu);
                if (f->cancelled) return;
                f->started = true;
            }
            std::string bytes(want, '\0');
            auto got = client->get_range(key, f->start, bytes.data(), bytes.size());
            std::lock_guard lock(f->mu);
            if (got) {
                bytes.resize(*got);
                f->bytes = std::move(bytes);
            } else {
                f->error = got.error();
            }
            f->done = true;
            f->cv.notify_all();
        });
        return f;
    }

    std::shared_ptr<S3Client> client_;
    std::shared_ptr<IoPool> pool_;
    std::string key_;
    std::mutex mu_;
    std::string window_;
    int64_t window_start_ = 0;
    std::shared_ptr<Fetch> ahead_;
    bool sequential_ = false;                // the window was fetched where the one before ended
    bool in_plan_ = false;                   // the window lies in the planned range
    int64_t plan_start_ = 0, plan_end_ = 0;  // the range the reader said it will read
};

// The staging keys this process is writing, whose leases it renews. Bounded by the stores in
// progress.
class StagingLeases {
public:
    StagingLeases(std::shared_ptr<S3Client> client, std::string prefix)
        : client_(std::move(client)), staging_(prefix + "staging/"), leases_(prefix + "staging-leases/") {}

    const std::string& staging_dir() const { return staging_; }
    const std::string& lease_dir() const { return leases_; }
    std::string lease_of(const std::string& staging_key) const { return leases_ + staging_key.substr(staging_.size()); }
    // Writes the key's lease before its staging begins.
    util::Status begin(const std::string& staging_key) {
        {
            std::lock_guard lock(mu_);
            live_.insert(staging_key);
        }
        auto s = client_->Put(lease_of(staging_key), "");
        if (!s) end(staging_key);
        return s;
    }
    // Best effort: a lease left behind lapses and is swept.
    void end(const std::string& staging_key) {
        {
            std::lock_guard lock(mu_);
            if (live_.erase(staging_key) == 0) return;
        }
        (void)client_->remove(lease_of(staging_key));
    }
    bool live(const std::string& staging_key) const {
        std::lock_guard lock(mu_);
        return live_.contains(staging_key);
    }
    util::Result<int> renew() {
        std::vector<std::string> keys;
        {
            std::lock_guard lock(mu_);
            keys.assign(live_.begin(), live_.end());
        }
        int renewed = 0;
        for (const auto& k : keys) {
            // Ended meanwhile: its lease is gone (one written again by a race lapses and is swept).
            if (!live(k)) continue;
            if (auto s = client_->Put(lease_of(k), ""); !s) return s.error();
            ++renewed;
        }
        return renewed;
    }

private:
    std::shared_ptr<S3Client> client_;
    const std::string staging_, leases_;
    mutable std::mutex mu_;  // guards live_; taken alone
    std::set<std::string> live_;
};

class S3Staged final : public StagedContent {
public:
    S3Staged(std::shared_ptr<S3Client> client, std::shared_ptr<IoPool> pool, std::shared_ptr<StagingLeases> leases,
             ContentKind staged_kind, std::string staging_key, std::size_t part_size, int64_t copy_part_size)
        : kind(staged_kind), client_(std::move(client)), pool_(std::move(pool)), leases_(std::move(leases)),
          staging_key_(std::move(staging_key)), part_size_(part_size), copy_part_size_(copy_part_size) {}
    ~S3Staged() override { discard(); }
    S3Staged(const S3Staged&) = delete;
    S3Staged& operator=(const S3Staged&) = delete;

    util::Status write(std::string_view data) override {
        if (finished_) return util::Error("write after finish");
        size_ += static_cast<int64_t>(data.size());
        while (!data.empty()) {
            const std::size_t take = std::min(data.size(), part_size_ - buffer_.size());
            buffer_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (buffer_.size() == part_size_ && !data.empty())
                if (auto s = flush_part(); !s) return s;
        }
        return util::ok();
    }

    util::Status finish() override {
        if (finished_) return util::ok();
        if (!upload_id_.empty()) {
            if (!buffer_.empty())
                if (auto s = flush_part(); !s) return s;
            if (auto s = parts_.wait(); !s) return s;
            if (auto s = client_->complete_multipart(staging_key_, upload_id_, etags_); !s) return s;
            upload_id_.clear();
            completed_ = true;
        }
        finished_ = true;
        return util::ok();
    }

    const ContentKind kind;

    // Puts the bytes under key unless an object is there already.
    util::Status publish(const std::string& key, const std::string& hash) {
        if (!finished_) return util::Error("publish before finish");
        if (!completed_) {
            // The PUT is refused when the name is taken (the bytes there stay) and when the
            // bytes do not match their checksum.
            auto s = client_->Put(key, buffer_, true, hash);
            if (!s && s.error().code() == util::Errc::invalid) {
                // Bytes that are not their name's: refused, unless the name is taken anyway.
                auto there = client_->head(key);
                if (!there) return there.error();
                if (!*there) return s;
            } else if (!s && s.error().code() != util::Errc::exists) {
                return s;
            }
            buffer_.clear();
            buffer_.shrink_to_fit();
            return util::ok();
        }
        // A copy cannot be made conditional: it is skipped when the name is taken.
        auto there = client_->head(key);
        if (!there) return there.error();
        if (!*there) {
            auto s = size_ <= copy_part_size_ ? client_->copy(staging_key_, key)
                                              : client_->copy_in_parts(staging_key_, key, size_, copy_part_size_);
            if (!s) return s;
        }
        discard();
        return util::ok();
    }

private:
    // Hands the full buffer to an upload of its own; at most kPartsInFlight run at once.
    util::Status flush_part() {
        if (upload_id_.empty()) {
            if (!leased_) {
                if (auto s = leases_->begin(staging_key_); !s) return s;
                leased_ = true;
            }
            auto id = client_->create_multipart(staging_key_);
            if (!id) return id.error();
            upload_id_ = *id;
        }
        std::size_t index;
        {
            std::lock_guard lock(etags_mu_);
            index = etags_.size();
            etags_.emplace_back();
        }
        auto part = std::make_shared<std::string>(std::move(buffer_));
        buffer_ = std::string();
        buffer_.reserve(part_size_);
        return parts_.run([this, index, part] {
            auto etag = client_->upload_part(staging_key_, upload_id_, static_cast<int>(index) + 1, *part);
            if (!etag) return util::Status(etag.error());
            std::lock_guard lock(etags_mu_);
            etags_[index] = *etag;
            return util::ok();
        });
    }

    // Best effort: what is left behind is swept later.
    void discard() {
        (void)parts_.wait();
        if (!upload_id_.empty()) (void)client_->abort_multipart(staging_key_, upload_id_);
        if (completed_) (void)client_->remove(staging_key_);
        upload_id_.clear();
        completed_ = false;
        if (leased_) leases_->end(staging_key_);
        leased_ = false;
    }

    std::shared_ptr<S3Client> client_;
    std::shared_ptr<IoPool> pool_;  // before parts_, which posts to it
    std::shared_ptr<StagingLeases> leases_;
    std::string staging_key_;
    std::size_t part_size_;
    const int64_t copy_part_size_;
    int64_t size_ = 0;  // bytes written
    std::string buffer_;
    std::string upload_id_;
    std::mutex etags_mu_;
    std::vector<std::string> etags_;  // by part; sized as parts are handed out
    bool finished_ = false;
    bool completed_ = false;  // the bytes are one object under stagingKey_
    bool leased_ = false;     // the staging has a lease
    // Declared last: destroyed first, after its uploads have ended.
    TaskGroup parts_{*pool_, kPartsInFlight};
};

class S3ContentStore final : public SweptContentStore {
public:
    S3ContentStore(std::shared_ptr<S3Client> client, S3StoreOptions options, std::shared_ptr<IoPool> pool)
        : client_(std::move(client)), options_(std::move(options)), pool_(std::move(pool)),
          leases_(std::make_shared<StagingLeases>(client_, options_.prefix)) {}

    // Staged chunks are held in memory until published: they go out as soon as they are
    // complete, a few at a time.
    std::size_t publish_ahead() const override { return 4; }
    bool remote() const override { return true; }

    util::Result<std::unique_ptr<StagedContent>> stage(ContentKind kind) override {
        std::string key = leases_->staging_dir() + crypto::to_hex(crypto::random_bytes(16));
        return std::unique_ptr<StagedContent>(std::make_unique<S3Staged>(client_, pool_, leases_, kind, std::move(key),
                                                                         options_.part_size, options_.copy_part_size));
    }

    // An object is durable once its PUT or completion has been answered.
    util::Status make_durable(ContentKind, std::span<StagedContent* const>) override { return util::ok(); }

    util::Status publish(StagedContent& staged, const std::string& hash) override {
        if (!is_content_name(hash)) return util::Error(util::Errc::invalid, "invalid content name: " + hash);
        auto& s3 = static_cast<S3Staged&>(staged);
        return s3.publish(key(s3.kind, hash), hash);
    }

    util::Status sync_published(ContentKind) override { return util::ok(); }

    util::Result<std::optional<std::unique_ptr<ContentSource>>> open(ContentKind kind,
                                                                     const std::string& hash) override {
        using Opened = std::optional<std::unique_ptr<ContentSource>>;
        if (!is_content_name(hash)) return Opened{};
        std::string k = key(kind, hash);
        auto size = client_->head(k);
        if (!size) return size.error();
        if (!*size) return Opened{};
        return Opened(std::make_unique<S3Source>(client_, pool_, std::move(k), **size));
    }

    // One request fewer per open: the size comes from the record.
    util::Result<std::optional<std::unique_ptr<ContentSource>>> open_sized(ContentKind kind, const std::string& hash,
                                                                           int64_t size) override {
        using Opened = std::optional<std::unique_ptr<ContentSource>>;
        if (!is_content_name(hash)) return Opened{};
        return Opened(std::make_unique<S3Source>(client_, pool_, key(kind, hash), size));
    }

    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return false;
        auto size = client_->head(key(kind, hash));
        if (!size) return size.error();
        return size->has_value();
    }

    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        if (!is_content_name(hash)) return false;
        return client_->remove(key(kind, hash));
    }

    util::Status for_each(ContentKind kind, const std::function<bool(const StoredContent&)>& f) override {
        const std::string dir = key(kind, "");
        return client_->list(dir, [&](const S3Object& o) {
            std::string name = o.key.substr(dir.size());
            if (!is_content_name(name)) return true;
            return f({std::move(name), o.size, o.modified});
        });
    }

    util::Result<int> sweep_staging(std::chrono::system_clock::time_point now) override {
        int removed = 0;
        const std::string& staging = leases_->staging_dir();
        const auto cutoff = now - options_.staging_grace;
        // Leases renewed within the grace period keep their staging; lapsed ones go with it.
        std::set<std::string> held;
        std::vector<std::string> lapsed;
        if (auto s = client_->list(leases_->lease_dir(),
                                   [&](const S3Object& o) {
                                       const std::string name = o.key.substr(leases_->lease_dir().size());
                                       if (o.modified >= cutoff)
                                           held.insert(staging + name);
                                       else
                                           lapsed.push_back(o.key);
                                       return true;
                                   });
            !s)
            return s.error();
        auto abandoned = [&](const S3Object& o) {
            return o.modified < cutoff && !held.contains(o.key) && !leases_->live(o.key);
        };
        std::vector<std::string> old;
        if (auto s = client_->list(staging,
                                   [&](const S3Object& o) {
                                       if (abandoned(o)) old.push_back(o.key);
                                       return true;
                                   });
            !s)
            return s.error();
        for (const auto& k : old)
            if (auto gone = client_->remove(k); gone && *gone) ++removed;
        std::vector<std::pair<std::string, std::string>> uploads;
        if (auto s = client_->list_multipart(staging,
                                             [&](const S3Object& o, const std::string& id) {
                                                 if (abandoned(o)) uploads.emplace_back(o.key, id);
                                                 return true;
                                             });
            !s)
            return s.error();
        for (const auto& [k, id] : uploads)
            if (client_->abort_multipart(k, id)) ++removed;
        for (const auto& k : lapsed) (void)client_->remove(k);
        return removed;
    }

    util::Result<int> renew_staging() override { return leases_->renew(); }

    // The playlist goes first, so that no process takes the rendition for whole meanwhile.
    util::Result<int> remove_derived(const std::string& file_hash) override {
        if (!is_content_name(file_hash)) return 0;
        const std::string dir = options_.prefix + kRenditionFolder + file_hash + "/";
        std::vector<std::string> keys;
        if (auto s = client_->list(dir,
                                   [&](const S3Object& o) {
                                       keys.push_back(o.key);
                                       return true;
                                   });
            !s)
            return s.error();
        std::stable_partition(keys.begin(), keys.end(),
                              [&](const std::string& k) { return k == dir + kRenditionPlaylist; });
        int removed = 0;
        for (const auto& k : keys) {
            auto gone = client_->remove(k);
            if (!gone) return gone.error();
            removed += *gone ? 1 : 0;
        }
        return removed;
    }

    // Keys are listed in order, so the files of one rendition come together.
    util::Status for_each_derived(const DerivedFn& f) override {
        const std::string dir = options_.prefix + kRenditionFolder;
        std::string current;
        std::chrono::system_clock::time_point newest{};
        bool go_on = true;
        auto listed = client_->list(dir, [&](const S3Object& o) {
            const auto slash = o.key.find('/', dir.size());
            if (slash == std::string::npos) return true;
            std::string hash = o.key.substr(dir.size(), slash - dir.size());
            if (hash != current) {
                if (!current.empty() && !(go_on = f(current, newest))) return false;
                current = std::move(hash);
                newest = {};
            }
            newest = std::max(newest, o.modified);
            return true;
        });
        if (!listed) return listed;
        if (go_on && !current.empty()) f(current, newest);
        return util::ok();
    }

private:
    std::string key(ContentKind kind, const std::string& hash) const {
        return options_.prefix + (kind == ContentKind::blob ? "blobs/" : "chunks/") + hash;
    }

    std::shared_ptr<S3Client> client_;
    S3StoreOptions options_;
    std::shared_ptr<IoPool> pool_;
    std::shared_ptr<StagingLeases> leases_;
};

}  // namespace

util::Result<std::unique_ptr<SweptContentStore>> new_s3_content_store(std::shared_ptr<S3Client> client,
                                                                      S3StoreOptions options,
                                                                      std::shared_ptr<IoPool> pool) {
    if (auto s = client->head_bucket(); !s)
        return util::wrap("object store " + client->options().endpoint + " bucket " + client->options().bucket,
                          s.error());
    options.part_size = std::max<std::size_t>(options.part_size, 5u << 20);
    options.copy_part_size = std::clamp<int64_t>(options.copy_part_size, int64_t{5} << 20, int64_t{5} << 30);
    if (!pool) pool = std::make_shared<IoPool>(IoPool::kDefaultThreads);
    auto store = std::make_unique<S3ContentStore>(std::move(client), std::move(options), std::move(pool));
    return std::unique_ptr<SweptContentStore>(std::move(store));
}

}  // namespace storage
