// Storing content from a blocking reader: one pass over the input, the whole-file hash, the
// chunk stage and the caller's observer running as stages of one fan-out over an Ingest.
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "storage/ingest.h"
#include "storage/storage.h"
#include "storage/store_fanout.h"

namespace storage {
namespace {

// Each stage captures locals and parameters of this function by reference. That works because
// Fanout::run joins its threads before it returns, on failure too, so no stage outlives this
// frame. The stages run at the same time on the same buffer, so none may rely on another having
// seen it first.
util::Result<FileMetadata> store_with(Ingest& in, util::Reader& content, const Ingest::NewFile& file,
                                      const Backend::ContentObserver& observe) {
    crypto::Hasher whole(crypto::Hasher::Kind::sha256);
    std::vector<Fanout::Stage> stages{
        [&](std::string_view b) {
            whole.update(b);
            return util::ok();
        },
        [&](std::string_view b) { return in.hash(b); },
        [&](std::string_view b) { return in.stage(b); },
    };
    // An empty observer gets no stage and so no thread; the blob path below passes one.
    if (observe)
        stages.emplace_back([&](std::string_view b) {
            observe(b);
            return util::ok();
        });
    Fanout fanout(std::move(stages));
    const char* what = in.whole() ? "failed to copy blob" : "failed to copy file";
    // The prefix goes on read errors only. A failure inside a stage comes back from run as that
    // stage returned it.
    auto copied = fanout.run([&](char* buf, std::size_t n) -> util::Result<std::size_t> {
        auto r = content.read(buf, n);
        if (!r) return util::wrap(what, r.error());
        return r;
    });
    if (!copied) return copied.error();
    // The digest can be finished here without a lock because the thread that updated it has been
    // joined.
    return in.commit(whole.final_hex(), file);
}

}  // namespace

// A failed lookup and a missing record both give nullopt, so callers treat an error here as
// content not yet stored.
std::optional<FileMetadata> Backend::existing(const std::string& file_hash) {
    auto m = GetFileMetadata(file_hash);
    if (!m) return std::nullopt;
    return std::move(*m);
}

// There are three outcomes: the updated record, an error, or nullopt when no record exists for
// this hash and the caller has to store the content itself.
util::Result<std::optional<FileMetadata>> Backend::record_ownership(const std::string& file_hash,
                                                                    const std::string& owner_pubkey,
                                                                    const std::string& file_name,
                                                                    const std::string& access_level) {
    // Most stores bring new content: only a hit needs the lock.
    if (!existing(file_hash)) return std::optional<FileMetadata>{};
    FileMetadata record = new_record(file_hash, Ingest::NewFile{file_name, {}, owner_pubkey, access_level}, 0, 0, {});
    // Declared before the lock guard, so it is destroyed only after content_mu_ has been released.
    RowWrite write(*this, file_hash, RowScope::here);
    std::lock_guard lock(content_mu_);
    auto added = index_->add_record(record);
    if (!added) {
        // The first check ran without the lock, so the record may have gone since; that counts as
        // a miss, not as an error.
        if (added.error().code() == util::Errc::not_found) return std::optional<FileMetadata>{};
        return added.error();
    }
    return std::optional(std::move(*added));
}

// Tries to join an existing record first, then inserts a new one, and tries to join once more if
// the insert reports that the record exists.
util::Result<FileMetadata> Backend::insert_record(const FileMetadata& m, std::span<const ChunkInfo> chunks) {
    RowWrite write(*this, m.Hash, RowScope::here);
    // A concurrent store of the same content may have committed since the caller looked.
    auto add = [&]() -> std::optional<util::Result<FileMetadata>> {
        auto r = index_->add_record(m);
        if (!r && r.error().code() == util::Errc::not_found) return std::nullopt;
        return r;
    };
    if (existing(m.Hash))
        if (auto added = add()) return std::move(*added);
    if (auto s = index_->insert(m, chunks); !s) {
        if (s.error().code() == util::Errc::exists)
            if (auto added = add(); added && *added) return std::move(**added);
        drop_unreferenced(m, chunks);
        return s.error();
    }
    return m;
}

// Content is released only when a lookup succeeds and finds no reference. If the lookup itself
// fails, the content stays, since a record might still need it.
void Backend::drop_unreferenced(const FileMetadata& m, std::span<const ChunkInfo> chunks) {
    // Content published for a record that never committed; the content lock is held, so no
    // other store can be between publishing the same content and committing its record.
    if (m.StorageType == kStorageBlob) {
        auto blob = index_->blob(m.Hash);
        if (blob && !*blob) release(ContentKind::blob, m.Hash);
        return;
    }
    for (const auto& c : chunks) {
        // An unsettled chunk is skipped before the index is asked, so it is kept whatever the
        // index would say.
        if (unsettled(c.ChunkHash)) continue;
        auto referenced = index_->chunk_referenced(c.ChunkHash);
        if (referenced && !*referenced) release(ContentKind::chunk, c.ChunkHash);
    }
}

util::Result<FileMetadata> Backend::StoreFileWithOwner(util::Reader& content, const std::string& file_name,
                                                       const std::string& content_type, const std::string& owner_pubkey,
                                                       const std::string& access_level,
                                                       const ContentObserver& observe) {
    Ingest in(*this, Ingest::Shape::chunks);
    return store_with(in, content, {file_name, content_type, owner_pubkey, access_level}, observe);
}

util::Result<FileMetadata> Backend::StoreBlobAsFileWithOwner(util::Reader& content, const std::string& file_name,
                                                             const std::string& content_type,
                                                             const std::string& owner_pubkey,
                                                             const std::string& access_level) {
    Ingest in(*this, Ingest::Shape::blob);
    // The empty last argument means no observer, so this path runs three stages.
    return store_with(in, content, {file_name, content_type, owner_pubkey, access_level}, {});
}

}  // namespace storage
