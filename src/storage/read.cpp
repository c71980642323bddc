// Reading records and content, the access rule and the torrent records.
#include "log/log.h"
#include "storage/storage.h"

namespace storage {

// ---- records ----

util::Result<std::optional<FileMetadata>> Backend::GetFileMetadata(const std::string& file_hash) {
    // Taken before the index is read, so a change that erases the cached row while the lookup runs
    // falls after the ticket. A ticket taken after the lookup could not show that the row read is
    // out of date.
    const uint64_t ticket = rows_.ticket();
    auto m = index_->lookup(file_hash);
    if (!m) return m.error();
    // Only a row that was found is cached; a miss is asked of the index again next time, so a file
    // stored later is seen.
    if (*m) rows_.put(ticket, **m);
    return m;
}

util::Result<std::vector<ChunkInfo>> Backend::GetFileChunks(const std::string& file_hash) {
    return index_->Chunks(file_hash);
}

util::Result<std::vector<std::string>> Backend::GetChunkHashes(const std::string& file_hash) {
    auto chunks = index_->Chunks(file_hash);
    if (!chunks) return chunks.error();
    std::vector<std::string> out;
    out.reserve(chunks->size());
    // The chunk list belongs to this call, so its strings can be moved out instead of copied.
    for (auto& c : *chunks) out.push_back(std::move(c.ChunkHash));
    return out;
}

util::Result<std::optional<std::string>> Backend::GetChunkData(const std::string& chunk_hash) {
    // A negative length means up to the end, so this reads the whole chunk.
    return read_chunk_range(chunk_hash, 0, -1);
}

// Returns an empty optional when the chunk is missing, but an empty string when the range lies
// past its end. A negative offset counts as 0 and the length is cut to what is there: for a chunk
// of 100 bytes, offset 90 and length 20 give 10 bytes, and offset 120 gives none.
util::Result<std::optional<std::string>> Backend::read_chunk_range(const std::string& chunk_hash, int64_t offset,
                                                                   int64_t length) {
    auto fail = [&](util::Error e) { return util::wrap("failed to read chunk " + chunk_hash, std::move(e)); };
    auto source = content_->open(ContentKind::chunk, chunk_hash);
    if (!source) return fail(source.error());
    if (!*source) return std::optional<std::string>{};
    ContentSource& f = ***source;
    if (offset < 0) offset = 0;
    int64_t avail = std::max<int64_t>(0, f.size() - offset);
    int64_t want = length < 0 ? avail : std::min(length, avail);
    std::string data(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    // read_at may return fewer bytes than asked, so the loop goes on from where the last read
    // ended.
    while (got < data.size()) {
        auto r = f.read_at(data.data() + got, data.size() - got, offset + static_cast<int64_t>(got));
        if (!r) return fail(r.error());
        // No bytes before the expected end means the content is shorter than size() said; the
        // resize below then cuts off the unread zero bytes.
        if (*r == 0) break;
        got += *r;
    }
    data.resize(got);
    return std::optional(std::move(data));
}

util::Result<std::optional<std::unique_ptr<ContentSource>>> Backend::open_chunk(const std::string& chunk_hash) {
    auto source = content_->open(ContentKind::chunk, chunk_hash);
    if (!source) return util::wrap("failed to read chunk " + chunk_hash, source.error());
    // The source is replaced in place by one tied to a hold on the chunk, so the caller needs no
    // step of its own to keep the content while reading.
    if (*source) **source = held(ContentKind::chunk, {chunk_hash}, std::move(**source));
    return source;
}

util::Result<bool> Backend::chunk_stored(const std::string& chunk_hash) {
    if (!content_->remote()) {
        // A zero-length range opens the chunk but reads no bytes, so this tests only that it is
        // there.
        auto probe = read_chunk_range(chunk_hash, 0, 0);
        if (!probe) return probe.error();
        return probe->has_value();
    }
    // A local copy answers without a request to the remote store; the source opened here is
    // dropped at once.
    if (content_->open_local(ContentKind::chunk, chunk_hash)) return true;
    auto there = content_->exists(ContentKind::chunk, chunk_hash);
    if (!there) return util::wrap("failed to read chunk " + chunk_hash, there.error());
    return there;
}

std::optional<std::unique_ptr<ContentSource>> Backend::open_local_chunk(const std::string& chunk_hash) {
    auto source = content_->open_local(ContentKind::chunk, chunk_hash);
    if (source) *source = held(ContentKind::chunk, {chunk_hash}, std::move(*source));
    return source;
}

// Ties a hold on the hashes to the source handed out. renew_holds collects what holds_ lists and
// renews it in the index, which keeps sweeps by other processes off content still being read.
// Without deferred removal there is nothing to renew, and the source goes back unchanged.
std::unique_ptr<ContentSource> Backend::held(ContentKind kind, std::vector<std::string> hashes,
                                             std::unique_ptr<ContentSource> source) {
    if (!defer_removal_) return source;
    std::vector<ContentHolds::Key> keys;
    keys.reserve(hashes.size());
    for (auto& h : hashes) keys.emplace_back(kind, std::move(h));
    return held_source(std::move(source), holds_.hold(std::move(keys)));
}

util::Result<std::optional<BlobData>> Backend::open_blob(const std::string& file_hash) {
    const uint64_t ticket = rows_.ticket();
    auto info = index_->blob(file_hash);
    if (!info) return info.error();
    if (!*info) return std::optional<BlobData>{};
    // Done before the return below moves the record out of info. The row is cached even if the
    // content then turns out to be missing.
    rows_.put_blob(ticket, **info);
    auto source = content_->open(ContentKind::blob, file_hash);
    if (!source) return util::wrap("failed to open blob file", source.error());
    // A record whose content is gone is reported as not found, not as an error.
    if (!*source) return std::optional<BlobData>{};
    return std::optional(BlobData{held(ContentKind::blob, {file_hash}, std::move(**source)), std::move(**info)});
}

// Answers from the row cache without asking the index, and from local content only when the store
// is remote. An empty result means only that this shortcut failed, errors included; open_blob
// gives the full answer.
std::optional<BlobData> Backend::open_cached_blob(const std::string& file_hash) {
    auto info = rows_.blob(file_hash);
    if (!info) return std::nullopt;
    std::optional<std::unique_ptr<ContentSource>> source;
    if (content_->remote()) {
        source = content_->open_local(ContentKind::blob, file_hash);
    } else if (auto opened = content_->open(ContentKind::blob, file_hash); opened && *opened) {
        source = std::move(*opened);
    }
    if (!source) return std::nullopt;
    return BlobData{held(ContentKind::blob, {file_hash}, std::move(*source)), *info};
}

util::Result<std::optional<BlobData>> Backend::GetBlobData(const std::string& file_hash) {
    auto blob = open_blob(file_hash);
    // Counts an access only when the blob was opened. open_blob and open_cached_blob do not count,
    // and the counts wait in accesses_ until flush_access_counts.
    if (blob && *blob) accesses_.add(file_hash);
    return blob;
}

util::Status Backend::flush_access_counts() { return accesses_.flush(); }

util::Result<std::vector<FileMetadata>> Backend::GetUserFiles(const std::string& owner_pubkey, Page page) {
    // An empty owner must not reach the index: list_files passes one to list the files of all
    // owners.
    if (owner_pubkey.empty()) return std::vector<FileMetadata>{};
    return index_->list(owner_pubkey, page);
}

util::Result<std::vector<FileMetadata>> Backend::list_files(Page page) { return index_->list({}, page); }

util::Result<std::vector<FileMetadata>> Backend::list_public_files_of(const std::string& owner_pubkey,
                                                                      const OwnerPage& page) {
    return index_->list_public_of(owner_pubkey, page);
}

util::Result<std::vector<FileMetadata>> Backend::list_readable_files(const std::string& requester_pubkey, Page page) {
    return index_->list_readable(requester_pubkey, page);
}

util::Result<int64_t> Backend::count_readable_files(const std::string& requester_pubkey) {
    return index_->count_readable(requester_pubkey);
}

util::Result<int64_t> Backend::count_files(const std::string& owner_pubkey) { return index_->count(owner_pubkey); }

util::Result<Backend::UserStats> Backend::GetUserStats(const std::string& owner_pubkey) {
    return index_->stats_of(owner_pubkey);
}

util::Result<IndexTotals> Backend::get_totals() { return index_->totals(); }

// ---- access ----

namespace {

// The followers level grants no more than private, and an unknown level denies everyone. The check
// for an empty requester keeps an anonymous caller from matching a record with an empty owner.
bool may_read(const FileMetadata& m, const std::string& requester_pubkey) {
    const std::string& level = m.AccessLevel;
    if (level == kAccessPublic) return true;
    if (level == kAccessPrivate || level == kAccessFollowers)
        return !requester_pubkey.empty() && requester_pubkey == m.OwnerPubkey;
    return false;
}

}  // namespace

// Tries the general record first, then the requester's own. If A and B both stored the same
// private content and the lookup returns A's record, B is refused by the first check and let in by
// the second. A missing file gives false, the same as a refusal.
util::Result<bool> Backend::CheckFileAccess(const std::string& file_hash, const std::string& requester_pubkey) {
    auto m = GetFileMetadata(file_hash);
    if (!m) return m.error();  // already "failed to get file metadata: ..."
    if (!*m) return false;
    if (may_read(**m, requester_pubkey)) return true;
    // Content nobody made public: readable by each of its owners.
    if (requester_pubkey.empty()) return false;
    auto own = index_->lookup_record(file_hash, requester_pubkey);
    if (!own) return own.error();
    return *own && may_read(**own, requester_pubkey);
}

util::Result<std::optional<FileMetadata>> Backend::get_file_record_for(const std::string& file_hash,
                                                                       const std::string& requester_pubkey) {
    if (!requester_pubkey.empty()) {
        auto own = index_->lookup_record(file_hash, requester_pubkey);
        // Returns on an error as well as on a hit; only a clean miss falls through to the general
        // record. No access check is made here.
        if (!own || *own) return own;
    }
    return GetFileMetadata(file_hash);
}

// Null means not cached or not readable by this one row, so it is no refusal: the requester may
// have a record of their own, which only CheckFileAccess looks up.
std::shared_ptr<const FileMetadata> Backend::cached_readable_file(const std::string& file_hash,
                                                                  const std::string& requester_pubkey) const {
    auto m = rows_.get(file_hash);
    if (!m || !may_read(*m, requester_pubkey)) return nullptr;
    return m;
}

// An empty function turns publishing off. A row_written already under way keeps its own reference,
// so the old callback can still run after this returns and what it uses must outlive that call.
void Backend::share_row_changes(RowChanged publish) {
    auto shared = publish ? std::make_shared<const RowChanged>(std::move(publish)) : nullptr;
    std::lock_guard lock(publish_mu_);
    publish_ = std::move(shared);
}

void Backend::row_written(const std::string& file_hash, RowScope scope) {
    // The local copy goes first, so this process has dropped it before others are told.
    rows_.erase(file_hash);
    if (scope == RowScope::here) return;
    std::shared_ptr<const RowChanged> publish;
    {
        // Only the pointer is copied under the lock. The callback runs after it is released, so a
        // slow one does not block other writers and one that calls share_row_changes does not
        // deadlock.
        std::lock_guard lock(publish_mu_);
        publish = publish_;
    }
    if (publish) (*publish)(file_hash);
}

util::Status Backend::UpdateFileAccess(const std::string& file_hash, const std::string& owner_pubkey,
                                       const std::string& access_level) {
    // The guard needs its name: an unnamed temporary would be destroyed before set_access runs,
    // while this one lives until the index call has returned.
    RowWrite write(*this, file_hash);
    return index_->set_access(file_hash, owner_pubkey, access_level);
}

// ---- torrent records ----

util::Result<bool> Backend::FileExistsByInfoHash(const std::string& info_hash) {
    auto f = index_->file_by_info_hash(info_hash);
    if (!f) return f.error();
    return f->has_value();
}

util::Result<std::optional<std::string>> Backend::GetFileHashByInfoHash(const std::string& info_hash) {
    return index_->file_by_info_hash(info_hash);
}

util::Status Backend::UpdateFileInfoHash(const std::string& file_hash, const std::string& info_hash) {
    RowWrite write(*this, file_hash);
    return index_->set_info_hash(file_hash, info_hash);
}

util::Result<std::vector<std::string>> Backend::get_info_hashes() { return index_->InfoHashes(); }

util::Status Backend::save_torrent(const std::string& file_hash, const TorrentRecord& t) {
    return index_->save_torrent(file_hash, t);
}

util::Result<std::optional<TorrentRecord>> Backend::load_torrent(const std::string& file_hash) {
    return index_->load_torrent(file_hash);
}

}  // namespace storage
