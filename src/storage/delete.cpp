// Deleting files. The index change commits first; only then is the content it released
// removed (or, with a shared index, left to the sweeper), so a failed delete leaves everything
// readable.
#include "log/log.h"
#include "storage/s3/content_store.h"
#include "storage/storage.h"

namespace storage {
namespace {

// Removes released content; absent content is fine, other failures are logged.
void remove_content(ContentStore& store, ContentKind kind, const std::string& name) {
    if (auto r = store.remove(kind, name); !r)
        logx::logf("Warning: failed to delete {} file {}: {}", kind == ContentKind::blob ? "blob" : "chunk", name,
                   r.error().message());
}

}  // namespace

util::Status Backend::DeleteUserFile(const std::string& file_hash, const std::string& owner_pubkey) {
    return deleteFile(file_hash, &owner_pubkey);
}

util::Status Backend::AdminDeleteFile(const std::string& file_hash) { return deleteFile(file_hash, nullptr); }

util::Status Backend::deleteFile(const std::string& file_hash, const std::string* owner_pubkey) {
    RowWrite write(*this, file_hash);
    bool last = false;
    {
        std::lock_guard lock(content_mu_);
        auto released = index_->remove(file_hash, owner_pubkey, owner_pubkey == nullptr,
                                       defer_removal_ ? Release::deferred : Release::immediate);
        if (!released) return released.error();
        last = released->last;
        if (!defer_removal_) {
            for (const auto& h : released->chunks)
                if (!unsettled(h)) remove_content(*content_, ContentKind::chunk, h);
            if (released->blob) remove_content(*content_, ContentKind::blob, file_hash);
        }
    }
    // Files derived from the file are made again should it be stored again; what a failure
    // here leaves, the sweep of unreferenced content removes.
    if (last)
        if (auto* swept = dynamic_cast<SweptContentStore*>(content_.get()))
            if (auto gone = swept->remove_derived(file_hash); !gone)
                logx::logf("Warning: failed to delete the files derived from {}: {}", file_hash,
                           gone.error().message());
    return util::ok();
}

util::Result<bool> Backend::remove_chunk_if_unreferenced(const std::string& chunk_hash) {
    if (!is_content_name(chunk_hash)) return false;
    std::lock_guard lock(content_mu_);
    if (defer_removal_) return index_->release_if_unreferenced(ContentKind::chunk, chunk_hash);
    auto referenced = index_->chunk_referenced(chunk_hash);
    if (!referenced) return referenced.error();
    if (*referenced || unsettled(chunk_hash)) return false;
    return content_->remove(ContentKind::chunk, chunk_hash);
}

util::Status Backend::for_each_stored_chunk(const std::function<bool(const StoredContent&)>& f) {
    return content_->for_each(ContentKind::chunk, f);
}

}  // namespace storage
