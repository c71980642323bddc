// The torrents made at upload, kept so that torrent files, info hashes and magnet links
// survive a restart, and the way from an info hash back to its file.
#include <algorithm>

#include "catalog/catalog.h"
#include "storage/storage.h"

namespace catalog {

util::Status SaveTorrent(storage::Backend& store, const std::string& file_hash, const torrent::TorrentInfo& t) {
    return store.SaveTorrent(file_hash, storage::TorrentRecord{t.InfoHash, t.TorrentData, t.Magnet});
}

util::Result<std::optional<torrent::TorrentInfo>> LoadTorrent(storage::Backend& store, const std::string& file_hash) {
    auto r = store.LoadTorrent(file_hash);
    if (!r) return r.error();
    if (!*r) return std::optional<torrent::TorrentInfo>{};
    return std::optional<torrent::TorrentInfo>(torrent::TorrentInfo{
        .InfoHash = std::move((*r)->InfoHash),
        .TorrentData = std::move((*r)->Data),
        .Magnet = std::move((*r)->Magnet),
    });
}

std::optional<std::string> FileHashByInfoHash(const MetadataStore& records, storage::Backend& store,
                                              const std::string& info_hash) {
    if (auto known = records.FileHashByInfoHash(info_hash)) return known;
    auto stored = store.GetFileHashByInfoHash(info_hash);
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return std::move(**stored);
}

bool HasInfoHash(const MetadataStore& records, storage::Backend& store, const std::string& info_hash) {
    if (records.HasInfoHash(info_hash)) return true;
    auto exists = store.FileExistsByInfoHash(info_hash);
    return exists && *exists;
}

std::vector<std::string> AllTorrentHashes(const MetadataStore& records, storage::Backend& store) {
    std::vector<std::string> out = records.TorrentInfoHashes();
    auto stored = store.GetInfoHashes();
    if (!stored) return out;
    for (auto& h : *stored)
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    return out;
}

}  // namespace catalog
