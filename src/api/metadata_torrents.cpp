// The torrents made at upload, kept so that torrent files, info hashes and magnet links
// survive a restart.
#include "api/metadata.h"
#include "storage/storage.h"

namespace api {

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

}  // namespace api
