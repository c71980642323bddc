// The catalog of stored files as the serving code sees them: the upload records kept in memory,
// the torrents kept in the database so they outlive a restart, the lookup every file endpoint
// goes through and the way from a torrent's info hash to its file.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/file_index.h"
#include "streaming/hls.h"
#include "streaming/media.h"
#include "torrent/torrent.h"
#include "util/result.h"

namespace storage {
class Backend;
}

namespace catalog {

// A stored file as the file endpoints serve it: the files row, the chunks of a chunked file in
// order, and the torrent and streaming descriptions the upload made of it. The lookups below
// take File from the files row as it is now, never from an upload record's copy.
struct FileRecord {
    storage::FileMetadata file;
    std::vector<storage::ChunkInfo> Chunks;
    std::optional<torrent::TorrentInfo> TorrentInfo;
    std::optional<streaming::FileInfo> StreamingInfo;
    std::optional<streaming::HLSPlaylist> HLSPlaylist;
};

// The single chunk entry an upload record keeps for a blob: the blob itself.
inline storage::ChunkInfo blob_chunk(const std::string& hash, int64_t size) {
    return storage::ChunkInfo{.FileHash = hash, .ChunkIndex = 0, .ChunkHash = hash, .Size = size, .Offset = 0};
}

// Upload records by file hash, one set per gateway (the program's owns it and hands it to
// whatever serves files). Writers hold mu_ exclusively, readers share it; no other lock is
// taken while it is held.
class MetadataStore {
public:
    void store(FileRecord m);            // replaces an earlier record of the same hash
    bool store_if_absent(FileRecord m);  // false when a record was already there
    std::optional<FileRecord> Get(const std::string& file_hash) const;
    // Calls f(const FileRecord&) under the shared lock; false when there is no record. f
    // takes no lock.
    template <class F>
    bool visit(const std::string& file_hash, F&& f) const {
        std::shared_lock lock(mu_);
        auto it = records_.find(file_hash);
        if (it == records_.end()) return false;
        f(it->second);
        return true;
    }
    std::vector<std::string> torrent_info_hashes() const;  // of records with torrent info
    bool has_info_hash(const std::string& info_hash) const;
    // The file hash of the record whose torrent has this info hash (exact text).
    std::optional<std::string> file_hash_by_info_hash(const std::string& info_hash) const;
    void clear();

private:
    void index(const FileRecord& m);  // mu_ held exclusively

    mutable std::shared_mutex mu_;
    std::map<std::string, FileRecord> records_;
    std::unordered_map<std::string, std::string> by_info_hash_;  // info hash -> file hash of records_
};

// The storage record with its chunks, plus torrent and streaming information from the upload
// record or, when there is none (after a restart), from the torrents table and the stored
// name, size and chunks. Errors: "failed to get metadata from storage: <cause>",
// "metadata not found for hash: <hash>", "failed to get chunks: <cause>".
util::Result<FileRecord> getMetadata(MetadataStore& records, storage::Backend& store, const std::string& hash);
// getMetadata's record for a files row already read, when the upload record has all it needs
// (its chunk list, for a chunked file); nullopt when the database would have to be asked.
// With RecordPart::content, only what sending the bytes needs: no torrent or streaming parts;
// RecordPart::playback adds the streaming description (not the playlist).
enum class RecordPart { all, content, playback };
std::optional<FileRecord> get_metadata_from_record(const MetadataStore& records, const storage::FileMetadata& row,
                                                   RecordPart part = RecordPart::all);

// The HLS settings of the upload pipeline.
streaming::HLSConfig DefaultHLSConfig();

// The streaming description and playlist of a video, as the upload pipeline makes them;
// nullopt for anything that is not a video. chunk_count and chunk_size are 1 and the size for
// a blob.
struct VideoDescription {
    streaming::FileInfo info;
    std::optional<streaming::HLSPlaylist> playlist;
};
std::optional<VideoDescription> describe_video(const std::string& name, int64_t size, int chunk_count,
                                               int64_t chunk_size);

// The torrent kept for a file; replaces an earlier one.
util::Status save_torrent(storage::Backend& store, const std::string& file_hash, const torrent::TorrentInfo& t);
// nullopt when no torrent is stored for the file.
util::Result<std::optional<torrent::TorrentInfo>> load_torrent(storage::Backend& store, const std::string& file_hash);

// The file whose torrent has this info hash (exact text): the upload records first, then the
// files table; nullopt when neither knows it or the files table cannot be read.
std::optional<std::string> file_hash_by_info_hash(const MetadataStore& records, storage::Backend& store,
                                                  const std::string& info_hash);
// Whether an upload record or a files row has this info hash.
bool has_info_hash(const MetadataStore& records, storage::Backend& store, const std::string& info_hash);
// Info hashes of the upload records, then those of the files table not yet listed.
std::vector<std::string> all_torrent_hashes(const MetadataStore& records, storage::Backend& store);

}  // namespace catalog
