// Content as objects in an S3 bucket: <prefix>blobs/<hash> and <prefix>chunks/<hash>.
//
// Staged content up to one part is held in memory and written under its hash by one PUT
// that the store checks against the hash and refuses when the name is taken (If-None-Match),
// so an object under a hash never holds other bytes. Larger content goes part by part into a
// multipart upload under <prefix>staging/<random>, completed when the last byte is written and
// copied under its hash on publish. Memory per staged content is one part. Staging objects
// and multipart uploads left by a process that died are removed by the sweep at open once
// they are older than the grace period.
#include <algorithm>
#include <mutex>

#include "crypto/hash.h"
#include "storage/content_store_s3.h"
#include "storage/s3_client.h"

namespace storage {
namespace {

// Objects are read in windows of this size: a sequential reader makes one request per window.
constexpr std::size_t kReadWindow = 1 << 20;

class S3Source final : public ContentSource {
public:
    S3Source(std::shared_ptr<S3Client> client, std::string key, int64_t size)
        : ContentSource(size), client_(std::move(client)), key_(std::move(key)) {}

    util::Result<std::size_t> read_at(char* buf, std::size_t n, int64_t offset) override {
        if (offset >= size() || n == 0) return std::size_t{0};
        n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size() - offset));
        // Reads larger than a window go straight into the caller's buffer.
        if (n >= kReadWindow) return client_->GetRange(key_, offset, buf, n);
        std::lock_guard lock(mu_);
        if (offset < windowStart_ || offset + static_cast<int64_t>(n) > windowStart_ + static_cast<int64_t>(window_.size())) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(kReadWindow, size() - offset));
            window_.resize(want);
            auto got = client_->GetRange(key_, offset, window_.data(), want);
            if (!got) {
                window_.clear();
                return got.error();
            }
            window_.resize(*got);
            windowStart_ = offset;
        }
        const auto from = static_cast<std::size_t>(offset - windowStart_);
        const std::size_t take = std::min(n, window_.size() - from);
        std::copy_n(window_.data() + from, take, buf);
        return take;
    }

private:
    std::shared_ptr<S3Client> client_;
    std::string key_;
    std::mutex mu_;
    std::string window_;
    int64_t windowStart_ = 0;
};

class S3Staged final : public StagedContent {
public:
    S3Staged(std::shared_ptr<S3Client> client, ContentKind staged_kind, std::string staging_key, std::size_t part_size)
        : kind(staged_kind), client_(std::move(client)), stagingKey_(std::move(staging_key)), partSize_(part_size) {}
    ~S3Staged() override { discard(); }
    S3Staged(const S3Staged&) = delete;
    S3Staged& operator=(const S3Staged&) = delete;

    util::Status write(std::string_view data) override {
        if (finished_) return util::Error("write after finish");
        while (!data.empty()) {
            const std::size_t take = std::min(data.size(), partSize_ - buffer_.size());
            buffer_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (buffer_.size() == partSize_ && !data.empty())
                if (auto s = flushPart(); !s) return s;
        }
        return util::OK();
    }

    util::Status finish() override {
        if (finished_) return util::OK();
        if (!uploadId_.empty()) {
            if (!buffer_.empty())
                if (auto s = flushPart(); !s) return s;
            if (auto s = client_->CompleteMultipart(stagingKey_, uploadId_, etags_); !s) return s;
            uploadId_.clear();
            completed_ = true;
        }
        finished_ = true;
        return util::OK();
    }

    const ContentKind kind;

    // Puts the bytes under key unless an object is there already.
    util::Status publish(const std::string& key, const std::string& hash) {
        if (!finished_) return util::Error("publish before finish");
        if (!completed_) {
            // Bytes already published under the name stay; a PUT of other bytes would be
            // refused by their checksum anyway.
            auto there = client_->Head(key);
            if (!there) return there.error();
            if (*there) return util::OK();
            auto s = client_->Put(key, buffer_, true, hash);
            if (!s && s.error().code() != util::Errc::exists) return s;
            buffer_.clear();
            buffer_.shrink_to_fit();
            return util::OK();
        }
        auto there = client_->Head(key);
        if (!there) return there.error();
        if (!*there)
            if (auto s = client_->Copy(stagingKey_, key); !s) return s;
        discard();
        return util::OK();
    }

private:
    util::Status flushPart() {
        if (uploadId_.empty()) {
            auto id = client_->CreateMultipart(stagingKey_);
            if (!id) return id.error();
            uploadId_ = *id;
        }
        auto etag = client_->UploadPart(stagingKey_, uploadId_, static_cast<int>(etags_.size()) + 1, buffer_);
        if (!etag) return etag.error();
        etags_.push_back(*etag);
        buffer_.clear();
        return util::OK();
    }

    // Best effort: what is left behind is swept later.
    void discard() {
        if (!uploadId_.empty()) (void)client_->AbortMultipart(stagingKey_, uploadId_);
        if (completed_) (void)client_->Delete(stagingKey_);
        uploadId_.clear();
        completed_ = false;
    }

    std::shared_ptr<S3Client> client_;
    std::string stagingKey_;
    std::size_t partSize_;
    std::string buffer_;
    std::string uploadId_;
    std::vector<std::string> etags_;
    bool finished_ = false;
    bool completed_ = false;  // the bytes are one object under stagingKey_
};

class S3ContentStore final : public SweptContentStore {
public:
    S3ContentStore(std::shared_ptr<S3Client> client, S3StoreOptions options)
        : client_(std::move(client)), options_(std::move(options)) {}

    util::Result<std::unique_ptr<StagedContent>> stage(ContentKind kind) override {
        std::string key = options_.prefix + "staging/" + crypto::to_hex(crypto::random_bytes(16));
        return std::unique_ptr<StagedContent>(
            std::make_unique<S3Staged>(client_, kind, std::move(key), options_.part_size));
    }

    // An object is durable once its PUT or completion has been answered.
    util::Status make_durable(ContentKind, std::span<StagedContent* const>) override { return util::OK(); }

    util::Status publish(StagedContent& staged, const std::string& hash) override {
        if (!IsContentName(hash)) return util::Error(util::Errc::invalid, "invalid content name: " + hash);
        auto& s3 = static_cast<S3Staged&>(staged);
        return s3.publish(key(s3.kind, hash), hash);
    }

    util::Status sync_published(ContentKind) override { return util::OK(); }

    util::Result<std::optional<std::unique_ptr<ContentSource>>> open(ContentKind kind,
                                                                     const std::string& hash) override {
        using Opened = std::optional<std::unique_ptr<ContentSource>>;
        if (!IsContentName(hash)) return Opened{};
        std::string k = key(kind, hash);
        auto size = client_->Head(k);
        if (!size) return size.error();
        if (!*size) return Opened{};
        return Opened(std::make_unique<S3Source>(client_, std::move(k), **size));
    }

    util::Result<bool> exists(ContentKind kind, const std::string& hash) override {
        if (!IsContentName(hash)) return false;
        auto size = client_->Head(key(kind, hash));
        if (!size) return size.error();
        return size->has_value();
    }

    util::Result<bool> remove(ContentKind kind, const std::string& hash) override {
        if (!IsContentName(hash)) return false;
        return client_->Delete(key(kind, hash));
    }

    util::Status for_each(ContentKind kind, const std::function<bool(const StoredContent&)>& f) override {
        const std::string dir = key(kind, "");
        return client_->List(dir, [&](const S3Object& o) {
            std::string name = o.key.substr(dir.size());
            if (!IsContentName(name)) return true;
            return f({std::move(name), o.size, o.modified});
        });
    }

    util::Result<int> sweep_staging(std::chrono::system_clock::time_point now) override {
        int removed = 0;
        const std::string staging = options_.prefix + "staging/";
        const auto cutoff = now - options_.staging_grace;
        std::vector<std::string> old;
        if (auto s = client_->List(staging, [&](const S3Object& o) {
                if (o.modified < cutoff) old.push_back(o.key);
                return true;
            });
            !s)
            return s.error();
        for (const auto& k : old)
            if (auto gone = client_->Delete(k); gone && *gone) ++removed;
        std::vector<std::pair<std::string, std::string>> uploads;
        if (auto s = client_->ListMultipart(staging, [&](const S3Object& o, const std::string& id) {
                if (o.modified < cutoff) uploads.emplace_back(o.key, id);
                return true;
            });
            !s)
            return s.error();
        for (const auto& [k, id] : uploads)
            if (client_->AbortMultipart(k, id)) ++removed;
        return removed;
    }

private:
    std::string key(ContentKind kind, const std::string& hash) const {
        return options_.prefix + (kind == ContentKind::blob ? "blobs/" : "chunks/") + hash;
    }

    std::shared_ptr<S3Client> client_;
    S3StoreOptions options_;
};

}  // namespace

util::Result<std::unique_ptr<SweptContentStore>> NewS3ContentStore(std::shared_ptr<S3Client> client,
                                                                   S3StoreOptions options) {
    if (auto s = client->HeadBucket(); !s)
        return util::wrap("object store " + client->options().endpoint + " bucket " + client->options().bucket, s.error());
    options.part_size = std::max<std::size_t>(options.part_size, 5u << 20);
    auto store = std::make_unique<S3ContentStore>(std::move(client), std::move(options));
    return std::unique_ptr<SweptContentStore>(std::move(store));
}

}  // namespace storage
