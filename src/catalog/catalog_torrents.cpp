// The torrents made at upload, kept so that torrent files, info hashes and magnet links
// survive a restart, and the way from an info hash back to its file.
#include <algorithm>

#include "catalog/catalog.h"
#include "storage/storage.h"

namespace catalog {

util::Status save_torrent(storage::Backend& store, const std::string& file_hash, const torrent::TorrentInfo& t) {
    return store.save_torrent(file_hash, storage::TorrentRecord{t.InfoHash, t.TorrentData, t.Magnet});
}

// A failed read is an error, while no stored torrent is a success holding an empty optional.
// getMetadata depends on the difference: it keeps a rebuilt record in the second case but not in
// the first.
util::Result<std::optional<torrent::TorrentInfo>> load_torrent(storage::Backend& store, const std::string& file_hash) {
    auto r = store.load_torrent(file_hash);
    if (!r) return r.error();
    if (!*r) return std::optional<torrent::TorrentInfo>{};
    return std::optional<torrent::TorrentInfo>(torrent::TorrentInfo{
        .InfoHash = std::move((*r)->InfoHash),
        .TorrentData = std::move((*r)->Data),
        .Magnet = std::move((*r)->Magnet),
    });
}

std::optional<std::string> file_hash_by_info_hash(const MetadataStore& records, storage::Backend& store,
                                                  const std::string& info_hash) {
    // A hit in memory saves the database query.
    if (auto known = records.file_hash_by_info_hash(info_hash)) return known;
    auto stored = store.GetFileHashByInfoHash(info_hash);
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return std::move(**stored);
}

bool has_info_hash(const MetadataStore& records, storage::Backend& store, const std::string& info_hash) {
    if (records.has_info_hash(info_hash)) return true;
    auto exists = store.FileExistsByInfoHash(info_hash);
    // A failed query counts as not known, so false doesn't prove that the hash is absent.
    return exists && *exists;
}

std::vector<std::string> all_torrent_hashes(const MetadataStore& records, storage::Backend& store) {
    std::vector<std::string> out = records.torrent_info_hashes();
    auto stored = store.get_info_hashes();
    // If the files table can't be read, the list holds the upload records' hashes alone.
    if (!stored) return out;
    // The search covers what this loop has added too: records a, b and table b, c, c give a, b, c.
    // Each hash scans the whole list, so the cost grows with the product of both sizes.
    for (auto& h : *stored)
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    return out;
}

}  // namespace catalog
