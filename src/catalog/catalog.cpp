/*
 * Keeps upload records in memory and builds a file's full record from them and the database.
 * getMetadata reads the files row first, so a file missing there is an error even when an upload
 * record exists. It then tries get_metadata_from_record, falls back to the stored chunks, and
 * rebuilds the torrent and streaming parts when no upload record is held. A rebuilt record goes
 * back into MetadataStore, which lets later calls skip those reads. The store's two maps change
 * together under mu_, so an info hash look-up doesn't see one without the other.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "log/log.h"
#include "storage/storage.h"

namespace catalog {

namespace {
// The pointer refers into m and is good only while m stays in place. An empty info hash counts as
// none, which keeps the empty string out of by_info_hash_.
const std::string* info_hash_of(const FileRecord& m) {
    return m.TorrentInfo && !m.TorrentInfo->InfoHash.empty() ? &m.TorrentInfo->InfoHash : nullptr;
}
}  // namespace

// When two files share an info hash, the one indexed last is the one found.
void MetadataStore::index(const FileRecord& m) {
    if (auto* ih = info_hash_of(m)) by_info_hash_.insert_or_assign(*ih, m.file.Hash);
}

void MetadataStore::store(FileRecord m) {
    std::unique_lock lock(mu_);
    // The new record may carry another info hash or none, and index() only adds, so the old entry
    // has to go first or it would still lead here.
    if (auto it = records_.find(m.file.Hash); it != records_.end())
        if (auto* old = info_hash_of(it->second)) by_info_hash_.erase(*old);
    index(m);
    // The key needs its own string, as m is moved from in the same call.
    std::string key = m.file.Hash;
    records_.insert_or_assign(std::move(key), std::move(m));
}

bool MetadataStore::store_if_absent(FileRecord m) {
    std::unique_lock lock(mu_);
    // Check and insert share one exclusive lock, so no record stored by another thread in between
    // can be overwritten.
    if (records_.contains(m.file.Hash)) return false;
    index(m);
    std::string key = m.file.Hash;
    records_.emplace(std::move(key), std::move(m));
    return true;
}

std::optional<FileRecord> MetadataStore::Get(const std::string& file_hash) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(file_hash);
    if (it == records_.end()) return std::nullopt;
    // Copies the whole record, playlist included, so the caller's copy outlives a later store() or
    // clear(); visit() avoids that cost.
    return it->second;
}

std::vector<std::string> MetadataStore::torrent_info_hashes() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [hash, m] : records_)
        if (m.TorrentInfo && !m.TorrentInfo->InfoHash.empty()) out.push_back(m.TorrentInfo->InfoHash);
    return out;
}

bool MetadataStore::has_info_hash(const std::string& info_hash) const {
    return file_hash_by_info_hash(info_hash).has_value();
}

std::optional<std::string> MetadataStore::file_hash_by_info_hash(const std::string& info_hash) const {
    std::shared_lock lock(mu_);
    auto it = by_info_hash_.find(info_hash);
    if (it == by_info_hash_.end()) return std::nullopt;
    return it->second;
}

void MetadataStore::clear() {
    std::unique_lock lock(mu_);
    records_.clear();
    by_info_hash_.clear();
}

streaming::HLSConfig DefaultHLSConfig() {
    return streaming::HLSConfig{
        .SegmentDuration = 6.0,
        .TargetSegmentSize = 2097152,
        .PlaylistType = "VOD",
        .AllowCache = true,
        .Version = 3,
    };
}

std::optional<VideoDescription> describe_video(const std::string& name, int64_t size, int chunk_count,
                                               int64_t chunk_size) {
    auto [is_video, mime] = streaming::DetectMediaType(name);
    if (!is_video) return std::nullopt;
    VideoDescription d;
    d.info.Name = name;
    d.info.Size = size;
    d.info.ChunkCount = chunk_count;
    // A blob passes its whole size as chunk size, which may not fit an int: with a 32-bit int,
    // 5368709120 becomes 2147483647 instead of wrapping.
    d.info.ChunkSize = static_cast<int>(std::clamp<int64_t>(chunk_size, 0, std::numeric_limits<int>::max()));
    d.info.Duration = streaming::EstimateVideoDuration(size, name);
    d.info.IsVideo = true;
    d.info.MimeType = mime;
    // Without segments the description is still returned, just with no playlist.
    if (auto p = streaming::GenerateHLSSegments(d.info, DefaultHLSConfig())) d.playlist = std::move(*p);
    return d;
}

namespace {

FileRecord from_row(const storage::FileMetadata& s) {
    FileRecord m;
    m.file = s;
    return m;
}

// A file's chunks never change (the file is named by its content): the upload record's list
// serves as long as it is whole.
bool record_has_chunks(const FileRecord& rec, const storage::FileMetadata& s) {
    // With 3 chunks in the row and 2 in the record the list is refused; a row counting 0 is
    // refused too, even against an empty list.
    return static_cast<int>(rec.Chunks.size()) == s.ChunkCount && s.ChunkCount > 0;
}

void take_record(FileRecord& m, FileRecord&& rec) {
    m.TorrentInfo = std::move(rec.TorrentInfo);
    m.StreamingInfo = std::move(rec.StreamingInfo);
    m.HLSPlaylist = std::move(rec.HLSPlaylist);
}

}  // namespace

std::optional<FileRecord> get_metadata_from_record(const MetadataStore& records, const storage::FileMetadata& s,
                                                   RecordPart part) {
    const bool torrent = s.StorageType == storage::kStorageTorrent;
    std::optional<FileRecord> out;
    // The callback runs under the store's shared lock, so what is needed is copied out here, and
    // the early returns spare copying the larger parts.
    records.visit(s.Hash, [&](const FileRecord& rec) {
        if (torrent && !record_has_chunks(rec, s)) return;
        // Filled only after the chunk check, so a refused record leaves out empty just as a
        // missing one does.
        FileRecord& m = out.emplace(from_row(s));
        if (torrent) m.Chunks = rec.Chunks;
        if (part == RecordPart::content) return;
        m.StreamingInfo = rec.StreamingInfo;
        if (part == RecordPart::playback) return;
        m.TorrentInfo = rec.TorrentInfo;
        m.HLSPlaylist = rec.HLSPlaylist;
    });
    return out;
}

util::Result<FileRecord> getMetadata(MetadataStore& records, storage::Backend& store, const std::string& hash) {
    auto stored = store.GetFileMetadata(hash);
    if (!stored) return util::wrap("failed to get metadata from storage", stored.error());
    if (!*stored) return util::Error("metadata not found for hash: " + hash);
    const storage::FileMetadata& s = **stored;
    if (auto m = get_metadata_from_record(records, s)) return std::move(*m);

    FileRecord m = from_row(s);
    // A record can still turn up here: one whose chunk list didn't match the row. Its torrent and
    // streaming parts are used with the chunks read from the store.
    auto rec = records.Get(hash);
    if (s.StorageType == storage::kStorageTorrent) {
        auto chunks = store.GetFileChunks(hash);
        if (!chunks) return util::wrap("failed to get chunks", chunks.error());
        m.Chunks = std::move(*chunks);
    }

    if (rec) {
        take_record(m, std::move(*rec));
        return m;
    }

    // No upload record since the last start: rebuild it from what the database keeps.
    bool complete = true;
    if (auto t = load_torrent(store, hash); !t) {
        logx::logf("Warning: Failed to load torrent for file {}: {}", logx::short_id(hash), t.error().message());
        // The caller still gets a record without its torrent, but it isn't kept, so the next call
        // tries the load again.
        complete = false;
    } else {
        m.TorrentInfo = std::move(*t);
    }
    const bool blob = s.StorageType == storage::kStorageBlob;
    // The chunk size of a chunked file is taken from its first chunk, or 0 when there are none.
    auto video = blob ? describe_video(s.OriginalName, s.Size, 1, s.Size)
                      : describe_video(s.OriginalName, s.Size, static_cast<int>(m.Chunks.size()),
                                       m.Chunks.empty() ? 0 : m.Chunks.front().Size);
    if (video) {
        m.StreamingInfo = std::move(video->info);
        m.HLSPlaylist = std::move(video->playlist);
    }
    if (complete) {
        FileRecord rebuilt = m;
        // Only the kept copy gets the blob's single chunk entry; the record returned for a blob
        // has no chunks, as on the path through get_metadata_from_record.
        if (blob) rebuilt.Chunks = {blob_chunk(s.Hash, s.Size)};
        // An upload may have stored its own record during the database reads above; that one
        // stays.
        records.store_if_absent(std::move(rebuilt));
    }
    return m;
}

}  // namespace catalog
